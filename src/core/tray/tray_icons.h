#pragma once

#include "base/error.h"

#include <filesystem>
#include <string_view>

namespace zephrin::tray {

// The tray picture of an edition ("zephrin", "tavo", "all"), an SVG document drawn for
// this program; any other edition shows the "zephrin" one.
std::string_view tray_icon_svg(std::string_view edition);

// The icon's name, which is also its file's stem: "zephrin-tray-<edition>".
std::string tray_icon_name(std::string_view edition);

// Writes the edition's picture into `folder` as "<name>.svg" (atomically, creating the
// folder; a cache, not flushed to disk) unless the file already holds it, and answers its
// path, which the tray takes as its icon.
ErrorOr<std::filesystem::path> install_tray_icon(std::filesystem::path const& folder, std::string_view edition);

} // namespace zephrin::tray
