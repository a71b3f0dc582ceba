#pragma once

#include "base/error.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zephrin::shell {
struct Config;
}

namespace zephrin::app {

// The product identity, fixed once at start-up and then only read. Before it is set,
// readers get the platform's defaults.
struct AppIdentity {
    std::string display_name;
    std::optional<std::string> scheme;
    std::string edition;
};

inline constexpr std::string_view PLATFORM_WORD = "Veltrix";
inline constexpr std::string_view DEFAULT_SCHEME = "veltrix";
inline constexpr std::string_view DEFAULT_EDITION = "all";

bool is_known_edition(std::string_view edition);

// The identity a configuration and an edition give; an unknown edition is an error
// whose text is "unknown app profile " and the id.
ErrorOr<AppIdentity> make_app_identity(shell::Config const&, std::string_view edition);

// Stores the identity unless one is stored already; false when the first one stays.
bool store_app_identity(AppIdentity);

// Builds and stores the identity; an unknown edition stops the program.
void init_app_identity(shell::Config const&, std::string_view edition);

AppIdentity const* app_identity();

// The gates read the stored identity; each has a form that takes the identity to read
// (null for "not set yet"), which is what the stored form calls.
std::string_view current_edition(AppIdentity const* = app_identity());
std::string_view deep_link_scheme(AppIdentity const* = app_identity());
bool uses_default_shortcuts(AppIdentity const* = app_identity());
std::vector<std::string> widget_window_labels(AppIdentity const* = app_identity());
bool brand_matches(std::string_view id, AppIdentity const* = app_identity());
std::string identity_display_name(std::string_view text, AppIdentity const* = app_identity());

// Gives the process its application identity (on Linux, the program class that the
// desktop uses to match windows with their launcher).
ErrorOr<void> set_app_user_model_id(std::string_view id);
std::optional<std::string> app_user_model_id();

// Counts UTF-16 units from UTF-8 bytes without decoding them.
size_t utf16_units_of_utf8(std::string_view);

} // namespace zephrin::app
