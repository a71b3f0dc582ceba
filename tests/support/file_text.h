#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace zephrin::test_support {

// The whole file, its bytes as they are; empty when it cannot be read. For tests
// looking at what the program wrote: product code reads through read_file_at_most.
inline std::string read_file_text(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

// Writes `text` as the whole file, making the folders on its way.
inline void write_file_text(std::filesystem::path const& path, std::string_view text)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

} // namespace zephrin::test_support
