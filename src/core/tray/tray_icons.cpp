#include "core/tray/tray_icons.h"

#include "base/files/atomic_file.h"
#include "base/files/file_read.h"

#include <array>
#include <utility>

namespace zephrin::tray {

namespace {

    // Flat shapes on a 64-pixel square that stay legible at the 16 to 24 pixels of a
    // panel: a letter-like mark in white on a coloured tile per edition.
    constexpr std::string_view ZEPHRIN_ICON
        = R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64" viewBox="0 0 64 64">
  <rect x="4" y="4" width="56" height="56" rx="14" fill="#2458d6"/>
  <path d="M19 20h26L21 44h24" fill="none" stroke="#ffffff" stroke-width="7" stroke-linecap="round" stroke-linejoin="round"/>
</svg>
)svg";

    constexpr std::string_view TAVO_ICON
        = R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64" viewBox="0 0 64 64">
  <circle cx="32" cy="32" r="28" fill="#0f9d7a"/>
  <path d="M20 22h24M32 22v22" fill="none" stroke="#ffffff" stroke-width="7" stroke-linecap="round"/>
  <circle cx="45" cy="44" r="4" fill="#ffffff"/>
</svg>
)svg";

    constexpr std::string_view ALL_ICON
        = R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64" viewBox="0 0 64 64">
  <rect x="4" y="4" width="56" height="56" rx="14" fill="#6a3fc8"/>
  <rect x="15" y="15" width="14" height="14" rx="4" fill="#ffffff"/>
  <rect x="35" y="15" width="14" height="14" rx="4" fill="#ffffff" fill-opacity="0.75"/>
  <rect x="15" y="35" width="14" height="14" rx="4" fill="#ffffff" fill-opacity="0.75"/>
  <rect x="35" y="35" width="14" height="14" rx="4" fill="#ffffff"/>
</svg>
)svg";

    constexpr std::array<std::pair<std::string_view, std::string_view>, 3> ICONS = { {
        { "zephrin", ZEPHRIN_ICON },
        { "tavo", TAVO_ICON },
        { "all", ALL_ICON },
    } };

    std::string_view known_edition(std::string_view edition)
    {
        for (auto const& [name, svg] : ICONS) {
            if (name == edition)
                return name;
        }
        return ICONS.front().first;
    }

} // namespace

std::string_view tray_icon_svg(std::string_view edition)
{
    std::string_view name = known_edition(edition);
    for (auto const& [known, svg] : ICONS) {
        if (known == name)
            return svg;
    }
    return ICONS.front().second;
}

std::string tray_icon_name(std::string_view edition) { return "zephrin-tray-" + std::string(known_edition(edition)); }

ErrorOr<std::filesystem::path> install_tray_icon(std::filesystem::path const& folder, std::string_view edition)
{
    std::filesystem::path file = folder / (tray_icon_name(edition) + ".svg");
    std::string_view picture = tray_icon_svg(edition);
    // The tray is made on the UI thread at every start: a picture already in place is
    // left alone rather than written and flushed to disk again.
    if (auto existing = read_file_at_most(file, picture.size()); existing && *existing == picture)
        return file;
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error)
        return make_error(Error::from_errno("Cannot create " + folder.string(), error.value()));
    // A cache: the check above rebuilds a picture that a crash of the system left missing,
    // empty or short, so the save is not flushed to disk, which on a first start held the
    // UI thread up by milliseconds while the window's web process was starting.
    TRY(write_file_atomically(file, picture, { .flush_to_disk = false }));
    return file;
}

} // namespace zephrin::tray
