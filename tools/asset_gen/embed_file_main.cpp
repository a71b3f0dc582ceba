// Takes one file into the program's read-only data as it is.
//
//   zephrin_embed_file <input file> <symbol> <output .S>
//
// The data lies between <symbol> and <symbol>_end.

#include "embedding.h"

#include <cstdio>
#include <fstream>
#include <iterator>

using namespace zephrin;
using namespace zephrin::asset_gen;

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <input file> <symbol> <output .S>\n", argv[0]);
        return 2;
    }
    auto const input = std::filesystem::absolute(argv[1]);
    std::ifstream in(input, std::ios::binary);
    std::vector<uint8_t> contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
        std::fprintf(stderr, "zephrin_embed_file: cannot read %s\n", input.c_str());
        return 1;
    }
    if (auto result = write_file(argv[3], incbin_assembly(input, contents, argv[2])); !result) {
        std::fprintf(stderr, "zephrin_embed_file: %s\n", result.error().message.c_str());
        return 1;
    }
    return 0;
}
