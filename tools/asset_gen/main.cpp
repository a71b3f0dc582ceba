// Turns the interface folder into the embedded asset table: the image file, the
// assembler source that takes it into the program and the C++ source of its table.
//
//   zephrin_asset_gen <interface folder> <output folder> <name>
//
// writes <name>.bin, <name>.S and <name>.cpp into the output folder.

#include "asset_image_builder.h"
#include "embedding.h"

#include <cstdio>
#include <cstring>

using namespace zephrin;
using namespace zephrin::asset_gen;

namespace {

ErrorOr<void> run(std::filesystem::path const& folder, std::filesystem::path const& output, std::string const& name)
{
    auto files = TRY(read_interface_folder(folder));
    auto const image = TRY(build_asset_image(std::move(files)));
    AssetImageHeader header;
    std::memcpy(&header, image.data(), sizeof header);

    std::filesystem::create_directories(output);
    auto const image_path = std::filesystem::absolute(output / (name + ".bin"));
    std::string const symbol = "zephrin_" + name;
    TRY(write_file(image_path, { reinterpret_cast<char const*>(image.data()), image.size() }));
    auto const symbols = asset_image_symbols(header, symbol);
    TRY(write_file(output / (name + ".S"), incbin_assembly(image_path, image, symbol, symbols)));
    TRY(write_file(output / (name + ".cpp"), asset_table_source(header, symbol)));
    return {};
}

}

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <interface folder> <output folder> <name>\n", argv[0]);
        return 2;
    }
    if (auto result = run(argv[1], argv[2], argv[3]); !result) {
        std::fprintf(stderr, "zephrin_asset_gen: %s\n", result.error().message.c_str());
        return 1;
    }
    return 0;
}
