#pragma once

#include "base/async/runtime.h"
#include "base/error.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace zephrin::notification {

// The largest sender picture, after decoding or download.
inline constexpr size_t AVATAR_MAX_BYTES = 2 * 1024 * 1024;
// The longest base64 payload of a data URL (what AVATAR_MAX_BYTES encodes to, plus one
// group's slack).
inline constexpr size_t AVATAR_MAX_DATA_URL_PAYLOAD = 2'796'206;
inline constexpr std::chrono::seconds AVATAR_DOWNLOAD_TIME_LIMIT { 3 };
inline constexpr std::chrono::hours AVATAR_CACHE_LIFE { 24 };
inline constexpr std::string_view AVATAR_FOLDER = "notification-avatars";

// SipHash-1-3 with a zero key over the text and one byte 0xFF.
uint64_t avatar_cache_key(std::string_view image);
// "<key in lower-case hex>.<extension>".
std::string avatar_file_name(std::string_view image, std::string_view extension);

// The sender picture of a notification as a file in `cache_folder`: a cached one less
// than a day old, or the picture of a base64 data URL or of an https address, checked
// (png, jpeg or gif, 1 byte to 2 MiB) and stored under its cache name. The error texts
// say why there is no picture; they are not shown. Files are read and written on the
// blocking pool, the download waits on the runtime; `done` runs on `reply_on`.
void sender_picture(Runtime&, Sequence reply_on, std::string image, std::filesystem::path cache_folder,
    std::function<void(ErrorOr<std::filesystem::path>)> done);

} // namespace zephrin::notification
