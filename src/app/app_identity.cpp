/*
 * Builds the product identity from the shell configuration and an edition name, publishes it once
 * for the process, and derives the edition, link scheme, window and naming choices from it.
 * Storing happens under a mutex and ends by raising an atomic flag; readers look at the flag
 * alone, so a stored record must not be changed afterwards. The application id is separate state
 * under its own mutex and can be replaced by a later call.
 */
#include "app/app_identity.h"

#include "app/fatal.h"
#include "shell/context.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

namespace zephrin::app {

namespace {

    constexpr std::array KNOWN_EDITIONS
        = { std::string_view("all"), std::string_view("tavo"), std::string_view("zephrin") };

    // Written once, before any reader runs on another thread; readers check the flag
    // with acquire ordering so they see the whole record or the defaults.
    AppIdentity s_identity;
    std::atomic<bool> s_identity_set { false };
    std::mutex s_identity_mutex;

    std::mutex s_model_id_mutex;
    std::optional<std::string> s_model_id;

    // Takes the first string in `schemes` of the plug-in settings' `desktop`, which may be one
    // object or a list whose first element counts. A setting of another shape gives none, and
    // deep_link_scheme then falls back to DEFAULT_SCHEME.
    std::optional<std::string> scheme_from(shell::Config const& config)
    {
        Json const* settings = config.plugin_settings("deep-link");
        if (!settings || !settings->is_object())
            return std::nullopt;
        auto desktop = settings->find("desktop");
        if (desktop == settings->end())
            return std::nullopt;
        Json const* entry = &*desktop;
        if (entry->is_array()) {
            if (entry->empty())
                return std::nullopt;
            entry = &(*entry)[0];
        }
        if (!entry->is_object())
            return std::nullopt;
        auto schemes = entry->find("schemes");
        if (schemes == entry->end() || !schemes->is_array() || schemes->empty() || !(*schemes)[0].is_string())
            return std::nullopt;
        return (*schemes)[0].get<std::string>();
    }

} // namespace

bool is_known_edition(std::string_view edition)
{
    for (auto known : KNOWN_EDITIONS) {
        if (known == edition)
            return true;
    }
    return false;
}

ErrorOr<AppIdentity> make_app_identity(shell::Config const& config, std::string_view edition)
{
    if (!is_known_edition(edition))
        return make_error("unknown app profile " + std::string(edition));
    return AppIdentity { config.product_name, scheme_from(config), std::string(edition) };
}

bool store_app_identity(AppIdentity identity)
{
    std::lock_guard lock(s_identity_mutex);
    // Checked under the mutex, so of two threads storing at once one writes and the other gets
    // false.
    if (s_identity_set.load(std::memory_order_acquire))
        return false;
    s_identity = std::move(identity);
    s_identity_set.store(true, std::memory_order_release);
    return true;
}

void init_app_identity(shell::Config const& config, std::string_view edition)
{
    auto identity = make_app_identity(config, edition);
    if (!identity)
        fatal(identity.error().message);
    store_app_identity(std::move(*identity));
}

// The pointer stays good for the rest of the run: the record is static and is not written again
// once the flag is up.
AppIdentity const* app_identity() { return s_identity_set.load(std::memory_order_acquire) ? &s_identity : nullptr; }

std::string_view current_edition(AppIdentity const* identity)
{
    return identity ? std::string_view(identity->edition) : DEFAULT_EDITION;
}

std::string_view deep_link_scheme(AppIdentity const* identity)
{
    return identity && identity->scheme ? std::string_view(*identity->scheme) : DEFAULT_SCHEME;
}

bool uses_default_shortcuts(AppIdentity const* identity)
{
    auto edition = current_edition(identity);
    return edition == "tavo" || edition == "all";
}

std::vector<std::string> widget_window_labels(AppIdentity const* identity)
{
    if (uses_default_shortcuts(identity))
        return { "menubar-widget", "tavini-panel" };
    return {};
}

// Edition "all" matches every id, and since it is also the default, every brand matches until an
// identity is stored.
bool brand_matches(std::string_view id, AppIdentity const* identity)
{
    auto edition = current_edition(identity);
    return edition == "all" || edition == id;
}

std::string identity_display_name(std::string_view text, AppIdentity const* identity)
{
    if (!identity || text != PLATFORM_WORD || identity->display_name.empty() || identity->edition == "all")
        return std::string(text);
    return identity->display_name;
}

// Lead bytes alone are counted: continuation bytes (0x80 to 0xBF) add nothing, and a four-byte
// character adds 2 for its surrogate pair. "é€😀" is 2 + 3 + 4 bytes and gives 1 + 1 + 2 = 4 units.
size_t utf16_units_of_utf8(std::string_view text)
{
    size_t units = 0;
    for (unsigned char byte : text) {
        if (byte < 0x80)
            units += 1;
        else if (byte < 0xC0)
            units += 0;
        else if (byte < 0xF0)
            units += 1;
        else
            units += 2;
    }
    return units;
}

ErrorOr<void> set_app_user_model_id(std::string_view id)
{
    // The limit is in UTF-16 units, not bytes: 128 times "é" is 256 bytes and still passes. A
    // refused id leaves the earlier one in place.
    if (id.empty() || id.find('\0') != std::string_view::npos || utf16_units_of_utf8(id) > 128)
        return make_error("Invalid Windows application identity");
    std::lock_guard lock(s_model_id_mutex);
    s_model_id = std::string(id);
    return {};
}

std::optional<std::string> app_user_model_id()
{
    std::lock_guard lock(s_model_id_mutex);
    return s_model_id;
}

} // namespace zephrin::app
