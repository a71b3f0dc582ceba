#pragma once

#include "base/error.h"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zephrin::asset_gen {

// The hash key tried first for both indexes; another is taken only when this one
// gives no perfect index for the keys at hand.
constexpr uint64_t DEFAULT_HASH_KEY = 0xe207de9eb6020399ULL;

// Brotli's window of 4 MiB, declared by the header of every stored stream.
constexpr int STORED_WINDOW_BITS = 22;

struct InputFile {
    // Absolute within the folder: "/" first and "/" between components.
    std::string path;
    std::vector<uint8_t> contents;
};

// Every regular file below `folder`, with its table path, sorted by path in byte order.
// Symbolic links are followed; anything else that is not a regular file is skipped.
[[nodiscard]] ErrorOr<std::vector<InputFile>> read_interface_folder(std::filesystem::path const& folder);

// "'sha256-<standard base64 of the SHA-256 of the bytes>'".
std::string sha256_hash_source(std::span<uint8_t const> bytes);

// One Brotli stream with a 22-bit window, at the best compression, tuned by the
// file's kind. Empty input gives a valid (one-byte) stream with the same window.
std::vector<uint8_t> brotli_compress(std::span<uint8_t const> bytes, std::string_view path);

// The whole table as one image (the layout of AssetImageHeader): identical files share
// one stream, ".js" files make the sorted script hash list, ".html" files the page
// hash table. Each stream is decoded again and checked against its file before the
// image is returned. The same files always give the same bytes.
[[nodiscard]] ErrorOr<std::vector<uint8_t>> build_asset_image(
    std::vector<InputFile> files, uint64_t first_hash_key = DEFAULT_HASH_KEY);

} // namespace zephrin::asset_gen
