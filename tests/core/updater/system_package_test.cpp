/*
 * Runs an update check and then an install against a local fake server, for a copy of the program
 * that the system's package manager owns. The check still reports the new release, while the
 * install is refused with a text that sends the user to the package manager. The requests the
 * server recorded then show that the package was not fetched. Both process-wide flags are set
 * before the first command.
 */
#include "core/process_flags/process_flags.h"
#include "core/updater/update_commands.h"
#include "core/webview_resources/webview_resources.h"
#include "support/fake_model_server.h"
#include "support/turned_runtime.h"

#include <gtest/gtest.h>

using namespace zephrin;
using namespace zephrin::updater;
using namespace zephrin::test_support;

namespace {

// Fails with a text of its own, so an install that got this far could not pass for the expected
// refusal.
Task<ErrorOr<void>> no_install() { co_return make_error("the install step ran"); }

// A program the system's package manager installed: the release is reported, the
// package is never asked for.
TEST(SystemPackage, a_release_for_a_system_package_is_reported_and_nothing_is_downloaded_or_installed)
{
    auto server = FakeModelServer::start();
    ASSERT_TRUE(server);
    std::string manifest = Json {
        { "version", "2.5.0" },
        { "platforms",
            { { "linux-x86_64", { { "url", server->base_url() + "/pkg.tar.gz" }, { "signature", "unused" } } } } }
    }.dump();
    airgap_enabled().store(false);
    updater_registered().store(true);
    UpdateContext context;
    context.settings = Json { { "endpoints", Json::array({ server->base_url() + "/latest.json" }) },
        { "pubkey", "RWS3zcnFjStBQ8dP9tVYWq8bb8AQUEXHh3yaKpxdk6d4W/sF1hIq6m7O" },
        { "dangerousInsecureTransportProtocol", true } };
    context.current_version = "2.4.0";
    context.platform = UpdatePlatform { "linux", "x86_64", "deb" };
    context.install_owner = InstallOwner::SystemPackageManager;
    context.install_step = [](Runtime&, Package, InstallOffer) { return no_install(); };
    context.print = [](std::string_view) {};
    context.emit = [](std::string const&, OrderedJson) {};
    context.resources = std::make_shared<webview_resources::WebviewResources>();

    TurnedRuntime turned;
    // Two scripted answers, so that the check and the install can each read the manifest.
    for (int check = 0; check < 2; ++check)
        server->script({ { "path", "/v1/latest.json" }, { "body", manifest } });
    auto checked = turned.run(check_for_updates(context, turned.runtime));
    ASSERT_TRUE(checked) << checked.error().message;
    EXPECT_EQ((*checked)["version"], "2.5.0");
    auto installed = turned.run(install_update(context, turned.runtime));
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message,
        "Failed to install update: version 2.5.0 comes through the system's package manager, which installed this "
        "copy of the program: update it there");
    // The path of the manifest is exactly 15 characters long, so a query after it is accepted,
    // while /v1/pkg.tar.gz would fail.
    for (auto const& request : server->requests())
        EXPECT_EQ(request["path"].get<std::string>().substr(0, 15), "/v1/latest.json") << request.dump();
    updater_registered().store(false);
}

} // namespace
