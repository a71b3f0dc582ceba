#pragma once

#include "base/error.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zephrin::upload {

inline constexpr uint64_t EMBEDDED_FILE_MAX_BYTES = 104'857'600;

// The request of open_embedded_file: its raw body (nothing when the page sent JSON)
// and its headers with lower-case names.
struct EmbeddedFileRequest {
    std::vector<uint8_t> const* body = nullptr;
    std::map<std::string, std::string> const* headers = nullptr;
};

// The stored name of a handed-over file, from its "x-file-name" header value (padded
// base64 of UTF-8): "invalid-name" or "unsupported-type" when it cannot be stored.
ErrorOr<std::string> embedded_file_name(std::optional<std::string> const& header);

// Stores the file under `folder` ("embedded-files" of the cache), in a folder of its
// own, after pruning what is older than a day, and hands it to `open`. Errors are the
// short codes, or "failed: " and the cause.
ErrorOr<std::filesystem::path> save_and_open_embedded_file(EmbeddedFileRequest const&,
    std::filesystem::path const& folder, std::function<ErrorOr<void>(std::filesystem::path const&)> const& open);

// Removes the entries of `folder` last written more than 24 hours before `now`.
void prune_embedded_files(std::filesystem::path const& folder, std::filesystem::file_time_type now);

} // namespace zephrin::upload
