#pragma once

#include "app/config.h"

#include <array>
#include <string_view>

// Values of the grants that belong to the maker rather than to this program: kept here,
// in one place, so that changing one never means searching the tables.
namespace zephrin::app::capability_settings {

// The platform's web application, which the interface may open in the browser: an
// https scheme and a host, nothing more.
inline constexpr std::string_view PLATFORM_WEB_APP_URL = "https://app.veltrix.kestrelia.com";

// URL schemes of the maker's desktop products that the interface may open, in the order
// the opener's scope lists them; this product's own deep-link scheme is the third.
inline constexpr std::array<std::string_view, 6> PRODUCT_SCHEMES {
    "veltrix",
    "veltrix-tavo",
    DEEP_LINK_SCHEME,
    "veltrix-huddle",
    "veltrix-notetaker",
    "veltrix-studio",
};

// The plug-in name of crash and error reports, as its command keys use it.
inline constexpr std::string_view CRASH_REPORT_PLUGIN = "crash-report";

} // namespace zephrin::app::capability_settings
