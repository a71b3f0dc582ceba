#pragma once

#include "base/error.h"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace zephrin::upload {

// Every temporary file the interface makes starts with this, after its folder.
inline constexpr std::string_view TEMP_FILE_PREFIX = "zephrin_upload_";

// The name of a new temporary file: the prefix, a fresh UUID, "_" and the last
// component of `file_name` (or `fallback` when it has none). Never holds a "/".
std::string temp_file_name(std::string_view file_name, std::string_view fallback);

// The commands' bodies. Files live in the program's temporary folder; append and
// clean-up refuse any path outside it before touching anything.
ErrorOr<std::string> create_temp_file(std::string_view file_name, std::span<uint8_t const> content);
ErrorOr<std::string> create_empty_temp_file(std::string_view file_name);
ErrorOr<void> append_to_temp_file(std::string_view file_path, std::span<uint8_t const> content);
ErrorOr<void> cleanup_temp_file(std::string_view file_path);

} // namespace zephrin::upload
