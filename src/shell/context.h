#pragma once

#include "base/error.h"
#include "base/json/json.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zephrin::shell {

class AccessControl;
class AssetSource;

// How a window is to be made. Field names follow the window definition of the
// configuration; only what the program sets or reads is here.
struct WindowDefinition {
    std::string label = "main";
    std::string url = "index.html";
    std::string title = "Zephrin";
    double width = 800;
    double height = 600;
    bool create = true;
    bool visible = true;
    bool decorations = true;
    bool transparent = false;
    bool shadow = true;
    bool resizable = true;
    bool focus = true;
    // Extra arguments of the web view (proxy settings and feature switches).
    std::optional<std::string> additional_browser_args;
};

struct SecurityConfig {
    std::string csp;
    // Directives the shell leaves exactly as configured when it adds hash sources.
    std::vector<std::string> csp_exemptions;
};

struct Config {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowDefinition> windows;
    SecurityConfig security;
    std::string dev_url;
    std::string frontend_dist;
    std::vector<std::string> icons;
    // Plug-in name -> its settings.
    std::map<std::string, Json, std::less<>> plugins;

    WindowDefinition const* find_window(std::string_view label) const;
    Json const* plugin_settings(std::string_view name) const;
};

struct SemanticVersion {
    uint64_t major = 0;
    uint64_t minor = 0;
    uint64_t patch = 0;
    std::string pre_release;
    std::string build;

    static ErrorOr<SemanticVersion> parse(std::string_view);
    std::string to_string() const;
};

struct PackageInfo {
    std::string name;
    SemanticVersion version;
    std::string authors;
    std::string description;
    std::string crate_name;
};

struct Icon {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgba;
};

// Everything the program fixes when it is built: made once before the shell starts,
// then owned by the shell and only read.
struct Context {
    Config config;
    PackageInfo package;
    std::optional<Icon> default_window_icon;
    std::shared_ptr<AccessControl const> access;
    std::shared_ptr<AssetSource const> assets;
};

} // namespace zephrin::shell
