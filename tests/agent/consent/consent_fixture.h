#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace zephrin::agent::testing {

// A fresh temporary folder for the allowlist, removed afterwards.
class AllowlistFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "zephrin-consent-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_root = pattern;
        m_folder = m_root / "profile";
    }
    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_root, ignored);
    }

    std::filesystem::path file() const { return m_folder / "allowlist.json"; }

    void write(std::string_view text) const
    {
        std::filesystem::create_directories(m_folder);
        std::ofstream(file(), std::ios::binary) << text;
    }

    std::string read() const
    {
        std::ifstream in(file(), std::ios::binary);
        return { std::istreambuf_iterator<char>(in), {} };
    }

    std::filesystem::path m_root;
    std::filesystem::path m_folder;
};

} // namespace zephrin::agent::testing
