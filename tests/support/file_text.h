#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace zephrin::test_support {

// The whole file, its bytes as they are; empty when it cannot be read. For tests
// looking at what the program wrote: product code reads through read_file_at_most.
inline std::string read_file_text(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

} // namespace zephrin::test_support
