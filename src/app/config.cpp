/*
 * Puts together the configuration the program carries: its identity, one window named "main", the
 * content security policy and the settings of two plug-ins. The policy is one constant, shared by
 * the configuration and content_security_policy, so both give the same text. The updater's
 * address, key and transport come from functions of their own.
 */
#include "app/config.h"

#include "app/updater_identity.h"
#include "core/updater/package_stamp.h"

#include <array>
#include <nlohmann/json.hpp>

namespace zephrin::app {

namespace {

    // The literals join into one line, so each directive but the last must end with "; " to stay
    // apart from the next.
    constexpr std::string_view CONTENT_SECURITY_POLICY
        = "default-src 'self' ipc: http://ipc.localhost; "
          "connect-src 'self' ipc: http://ipc.localhost http: https: ws: wss:; "
          "img-src 'self' asset: http://asset.localhost data: blob: http: https:; "
          "media-src 'self' asset: http://asset.localhost data: blob: http: https:; "
          "font-src 'self' data:; "
          "style-src 'self' 'unsafe-inline'; "
          "style-src-elem 'self' 'unsafe-inline'; "
          "style-src-attr 'unsafe-inline'; "
          "script-src 'self' 'unsafe-eval'; "
          "frame-src 'self' https:; "
          "object-src 'none'; "
          "base-uri 'self'; "
          "form-action 'self' https:";

} // namespace

std::string_view content_security_policy() { return CONTENT_SECURITY_POLICY; }

shell::Config build_config()
{
    shell::Config config;
    config.product_name = PRODUCT_NAME;
    // The version stamped on the package wins, and VERSION is used when there is none.
    // build_generated_context parses the result, so either must be a valid semantic version.
    config.version = updater::PackageStamp::of_this_program().version.value_or(std::string(VERSION));
    config.identifier = IDENTIFIER;

    shell::WindowDefinition main;
    main.label = "main";
    main.url = "index.html";
    main.width = 1000;
    main.height = 1500;
    main.create = false;
    main.transparent = true;
    main.visible = false;
    main.decorations = false;
    main.shadow = false;
    config.windows.push_back(std::move(main));

    config.security.csp = CONTENT_SECURITY_POLICY;
    config.security.csp_exemptions = { "style-src" };

    config.dev_url = "http://localhost:1433/";
    config.frontend_dist = "../dist";
    config.icons = { "icons/32x32.png", "icons/128x128.png", "icons/icon.icns", "icons/icon.ico" };

    config.plugins.emplace("deep-link", Json { { "desktop", { { "schemes", { DEEP_LINK_SCHEME } } } } });
    Json updater {
        { "dialog", true },
        { "endpoints", { std::string(updater_endpoint()) } },
        { "pubkey", std::string(updater_public_key()) },
        { "windows", { { "installMode", "passive" } } },
    };
    // The key is added only for plain HTTP; otherwise it is absent, not false.
    if (updater_plain_http())
        updater["dangerousInsecureTransportProtocol"] = true;
    config.plugins.emplace("updater", std::move(updater));
    return config;
}

} // namespace zephrin::app
