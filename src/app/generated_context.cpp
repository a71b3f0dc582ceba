#include "app/generated_context.h"

#include "app/capabilities.h"
#include "app/config.h"
#include "app/interface_assets.h"
#include "base/url.h"

#include <stdexcept>

namespace zephrin::app {

shell::Context build_generated_context()
{
    shell::Context context;
    context.config = build_config();
    if (auto dev_url = Url::parse(context.config.dev_url); !dev_url)
        throw std::runtime_error("invalid development server address: " + dev_url.error().message);

    auto version = shell::SemanticVersion::parse(VERSION);
    if (!version)
        throw std::runtime_error(version.error().message);
    context.package = shell::PackageInfo {
        .name = std::string(PRODUCT_NAME),
        .version = std::move(*version),
        .authors = {},
        .description = {},
        .crate_name = std::string(PRODUCT_NAME),
    };
    context.access = build_access_control();
    context.assets = embedded_interface(context.config.security);
    return context;
}

} // namespace zephrin::app
