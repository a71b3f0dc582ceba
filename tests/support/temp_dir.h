#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <unistd.h>

namespace zephrin::test_support {

// A fresh folder below the system's temporary folder, or below `parent` (its real path,
// links resolved), removed with everything in it at the end of the scope. The path is
// empty when the folder could not be made (errno says why).
struct TempDir {
    std::filesystem::path path;

    explicit TempDir(std::string_view prefix = "zephrin-test",
        std::filesystem::path const& parent = std::filesystem::temp_directory_path())
    {
        std::string pattern = (parent / (std::string(prefix) + "-XXXXXX")).string();
        if (!::mkdtemp(pattern.data()))
            return;
        std::error_code ignored;
        path = std::filesystem::canonical(pattern, ignored);
    }
    ~TempDir()
    {
        if (path.empty())
            return;
        std::error_code ignored;
        std::filesystem::permissions(path, std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(path, ignored);
    }
    // Writes `content` to `relative` below the folder, making the folders on its way, and
    // gives the file's path.
    std::string write_file(std::string const& relative, std::string_view content) const
    {
        auto file = path / relative;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << content;
        return file.string();
    }
    TempDir(TempDir const&) = delete;
    TempDir& operator=(TempDir const&) = delete;
};

} // namespace zephrin::test_support
