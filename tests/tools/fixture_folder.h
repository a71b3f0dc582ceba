#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace zephrin::test {

// A temporary interface folder, removed with the fixture.
class FixtureFolder {
public:
    FixtureFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "zephrin-assets-XXXXXX").string();
        char* made = mkdtemp(pattern.data());
        if (made)
            m_root = made;
    }
    ~FixtureFolder()
    {
        std::error_code ignored;
        if (!m_root.empty())
            std::filesystem::remove_all(m_root, ignored);
    }
    FixtureFolder(FixtureFolder const&) = delete;
    FixtureFolder& operator=(FixtureFolder const&) = delete;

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
    std::filesystem::path m_root;
};

} // namespace zephrin::test
