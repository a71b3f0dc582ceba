/*
 * Assembles the application context, starting with the configuration because the package version
 * and the embedded interface depend on it, and returns the first error without running the later
 * steps.
 */
#include "app/generated_context.h"

#include "app/capabilities.h"
#include "app/config.h"
#include "app/interface_assets.h"
#include "base/text/url.h"

namespace zephrin::app {

ErrorOr<shell::Context> build_generated_context()
{
    shell::Context context;
    context.config = build_config();
    // The parsed address is not kept; this step only checks it.
    TRY_WITH_CONTEXT(Url::parse(context.config.dev_url), "invalid development server address: ");

    context.package = shell::PackageInfo {
        .name = std::string(PRODUCT_NAME),
        .version = TRY(shell::SemanticVersion::parse(context.config.version)),
        .authors = {},
        .description = {},
        .crate_name = std::string(PRODUCT_NAME),
    };
    context.access = TRY(build_access_control());
    context.assets = embedded_interface(context.config.security);
    return context;
}

} // namespace zephrin::app
