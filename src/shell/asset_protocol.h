#pragma once

#include "base/error.h"
#include "shell/assets.h"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace zephrin::shell {

class App;

// The scheme of the local-file protocol ("asset://localhost/<path>") and the http form
// the security policy names ("http://asset.localhost/<path>"); the path is absolute and
// percent-encoded.
inline constexpr std::string_view ASSET_SCHEME = "asset";
inline constexpr std::string_view ASSET_HTTP_ORIGIN = "http://asset.localhost";

// The largest part of a file one answer carries. A media element asks for a range and
// goes on from where the answer ended, so a longer range (or "bytes=N-") is answered
// with its first MAX_ASSET_RANGE bytes and a Content-Range that says so.
inline constexpr uint64_t MAX_ASSET_RANGE = 8 * 1024 * 1024;
// A request without a range gets the whole file, up to this size; a larger file is
// answered 413 and can only be read in ranges.
inline constexpr uint64_t MAX_ASSET_BODY = 64 * 1024 * 1024;

// The files the local-file protocol may serve. It starts empty; each grant adds one
// file, never a folder, for the life of the program. Paths are kept with their links
// resolved, and requests are judged in the same form, so a link can neither widen the
// scope nor hide a granted file. Thread-safe.
class AssetScope {
public:
    // Adds one file: its resolved path when it exists, else its normal absolute form.
    // Fails for a relative path or one with a NUL.
    ErrorOr<void> allow_file(std::filesystem::path const&);
    bool allows(std::filesystem::path const& resolved) const;
    bool empty() const;

private:
    mutable std::mutex m_mutex;
    std::set<std::filesystem::path> m_files;
};

// The application's scope, made on first use and kept as managed state.
AssetScope& asset_scope(App&);

// The decoded absolute path an asset address names (either form), or nothing when the
// address is not one. Query and fragment are dropped. A decoded NUL stays in, for the
// server to refuse.
std::optional<std::string> asset_url_path(std::string_view url);

// Answers one request of the local-file protocol: `url` in either form, `range` the
// request's Range header when it has one. Outside the scope (a NUL, a relative path,
// a folder, anything but a regular file) the answer is 403 with no body; a granted
// file that is gone is 404. A file is answered 200 whole, or 206 for one satisfiable
// byte range ("bytes=A-B", "bytes=A-", "bytes=-N"); a range past the end is 416. A
// Range of any other shape is ignored, as HTTP allows. Reads with pread from a
// descriptor opened without waiting (a FIFO is refused before any read), so it may
// run on the blocking pool; never on the UI thread.
AssetResponse serve_asset_file(AssetScope const&, std::string_view url, std::optional<std::string_view> range);

} // namespace zephrin::shell
