#pragma once

#include "support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace zephrin::test {

// A temporary interface folder, removed with the fixture.
class FixtureFolder {
public:
    std::filesystem::path const& root() const { return m_root; }

    // `path` is relative to the folder, with "/" separators.
    std::filesystem::path write(std::string_view path, std::string_view contents) const
    {
        auto const file = m_root / std::filesystem::path(path).relative_path();
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary).write(contents.data(), static_cast<std::streamsize>(contents.size()));
        return file;
    }

private:
    test_support::TempDir m_temp { "zephrin-assets" };
    std::filesystem::path m_root = m_temp.path;
};

} // namespace zephrin::test
