#pragma once

#include "base/assets/asset_table.h"
#include "base/error.h"

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zephrin::asset_gen {

// A symbol placed at an offset inside an embedded file.
struct InnerSymbol {
    std::string name;
    uint64_t offset;
};

// Assembler source that takes `file` whole into the program's read-only data, under
// `symbol` (16-byte aligned) and `symbol`_end, with the inner symbols beside them. The
// file's digest stands in the text as a local label, so a changed file always changes
// the source and no compiler cache can hand back an object built from the old one.
std::string incbin_assembly(std::filesystem::path const& file, std::span<uint8_t const> contents,
    std::string_view symbol, std::span<InnerSymbol const> inner_symbols = {});

// The symbols of each area of an asset image, named after `prefix`.
std::vector<InnerSymbol> asset_image_symbols(AssetImageHeader const& header, std::string_view prefix);

// C++ source that defines `embedded_interface_assets()` over those symbols as a
// constant-initialised table: nothing runs and nothing is read at start-up.
std::string asset_table_source(AssetImageHeader const& header, std::string_view prefix);

[[nodiscard]] ErrorOr<void> write_file(std::filesystem::path const& path, std::string_view contents);

} // namespace zephrin::asset_gen
