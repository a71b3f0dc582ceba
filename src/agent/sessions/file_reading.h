#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// The few file-system reads the session files need, each one failing quietly: callers
// skip what cannot be read.
namespace zephrin::agent {

// The whole content of a regular file of at most `limit` bytes (symbolic links followed);
// none for anything else, including a file that grows past the limit while it is read.
// Never blocks on a FIFO or a device.
std::optional<std::string> read_capped_file(std::filesystem::path const& file, uint64_t limit);

// The entries of a folder in the platform's order; none when it cannot be listed, and
// those listed so far when listing breaks off.
std::vector<std::filesystem::path> list_folder(std::filesystem::path const& folder);

// A modification time to the nanosecond, which may lie before 1970.
struct FileTime {
    int64_t seconds { 0 };
    int64_t nanoseconds { 0 };

    bool before_epoch() const { return seconds < 0; }
    double milliseconds() const { return static_cast<double>(seconds) * 1000 + static_cast<double>(nanoseconds) / 1e6; }
    auto operator<=>(FileTime const&) const = default;
};

// Symbolic links followed.
std::optional<FileTime> modification_time(std::filesystem::path const& file);

// The size of whatever the path names (symbolic links followed).
std::optional<uint64_t> size_of_path(std::filesystem::path const& path);

} // namespace zephrin::agent
