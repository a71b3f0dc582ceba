#pragma once

#include "support/file_text.h"
#include "support/temp_dir.h"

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
        m_root = m_temp.path;
        m_folder = m_root / "profile";
    }

    std::filesystem::path file() const { return m_folder / "allowlist.json"; }

    void write(std::string_view text) const
    {
        std::filesystem::create_directories(m_folder);
        std::ofstream(file(), std::ios::binary) << text;
    }

    std::string read() const { return zephrin::test_support::read_file_text(file()); }

    zephrin::test_support::TempDir m_temp { "zephrin-consent" };
    std::filesystem::path m_root;
    std::filesystem::path m_folder;
};

} // namespace zephrin::agent::testing
