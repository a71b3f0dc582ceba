#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <unistd.h>

namespace zephrin::test_support {

// A fresh folder below the system's temporary folder (its real path, links resolved),
// removed with everything in it at the end of the scope.
struct TempDir {
    std::filesystem::path path;

    explicit TempDir(std::string_view prefix = "zephrin-test")
    {
        std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
        std::error_code ignored;
        path = std::filesystem::canonical(::mkdtemp(pattern.data()), ignored);
    }
    ~TempDir()
    {
        std::error_code ignored;
        std::filesystem::permissions(path, std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(path, ignored);
    }
    TempDir(TempDir const&) = delete;
    TempDir& operator=(TempDir const&) = delete;
};

} // namespace zephrin::test_support
