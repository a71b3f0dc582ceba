#pragma once

#include "shell/context.h"

#include <string_view>

namespace zephrin::app {

inline constexpr std::string_view PRODUCT_NAME = "Zephrin";
inline constexpr std::string_view VERSION = "4.3.51";
inline constexpr std::string_view IDENTIFIER = "com.kestrelia.veltrix.zephrin";
inline constexpr std::string_view DEEP_LINK_SCHEME = "veltrix-zephrin";

// The content security policy of every page of the embedded interface.
std::string_view content_security_policy();

// The configuration the program carries inside itself, built from constants.
shell::Config build_config();

} // namespace zephrin::app
