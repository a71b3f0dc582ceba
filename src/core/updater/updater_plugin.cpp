/*
 * Serves the web view's updater commands: check, download, install, and download_and_install. Each
 * call passes the air-gap gate, reads its arguments, then awaits a helper task that holds its own
 * copies and shared pointers. A check stores the offered update in the calling web view's resource
 * table and answers with its rid. A download finds the update by that rid and stores the package
 * the same way, and install needs both rids. So the interface must check first, then either
 * download and install, or do both in one call.
 */
#include "core/updater/updater_plugin.h"

#include "base/json/json_record.h"
#include "core/process_flags/process_flags.h"
#include "core/updater/update_context.h"
#include "core/updater/update_resources.h"
#include "core/webview_resources/webview_resources.h"
#include "records/desktop.h"
#include "shell/app.h"
#include "shell/arguments.h"

#include <fmt/format.h>

namespace zephrin::updater {

namespace {

    using shell::CommandResult;

    std::unexpected<Error> failure(std::string text) { return make_error(std::move(text)); }

    std::optional<shell::Channel> event_channel(shell::Arguments const& arguments)
    {
        return arguments.channel_in(arguments.json("onEvent"));
    }

    // The update a check offers, kept in the web view's resource table under its rid.
    Task<ErrorOr<OrderedJson>> kept_offer(UpdateContext context, Updater updater, std::string webview, Runtime& runtime)
    {
        auto update = CO_TRY(co_await updater.check(runtime));
        // An empty pointer is a check that succeeded with nothing to offer, so the answer is null
        // and not a failure.
        if (!update)
            co_return OrderedJson(nullptr);
        records::UpdateInfo info;
        info.current_version = update->current_version;
        info.version = update->version;
        info.date = update->date ? std::optional(date_text(*update->date)) : std::nullopt;
        info.body = update->body;
        info.raw_json = update->raw_json;
        // The table shares the update and does not copy it. The rid has to be looked up under the
        // same web view label, as pending_update() does.
        info.rid = context.resources->add(webview, std::make_shared<PendingUpdateResource>(update));
        co_return json::to_ordered_value(info);
    }

    Task<CommandResult> check(UpdateContext context, shell::Arguments& arguments)
    {
        auto headers = arguments.headers("headers");
        auto timeout = arguments.optional_unsigned_integer("timeout");
        // An absent flag counts as false, which leaves the builder's default rule in force.
        bool downgrades = arguments.optional_boolean("allowDowngrades").value_or(false);
        if (!context.settings)
            co_return failure("the updater is not configured");
        auto settings = CO_TRY(UpdaterSettings::from_json(*context.settings));
        UpdaterBuilder builder(context.environment(), std::move(settings));
        for (auto& [name, value] : headers)
            builder.header(std::move(name), std::move(value));
        if (timeout)
            builder.timeout(std::chrono::milliseconds(*timeout));
        // The two calls belong together. The comparator makes the check offer any version that
        // differs, such as 5.0.0 to a running 5.1.0, and allow_older() lets install() accept it
        // later. With the comparator alone the older release would be offered, downloaded and then
        // refused. The running version itself is still not offered.
        if (downgrades) {
            builder.version_comparator(
                [](SemVer const& current, ReleaseManifest const& release) { return release.version != current; });
            builder.allow_older(true);
        }
        auto updater = CO_TRY(builder.build());
        co_return co_await kept_offer(context, std::move(updater), arguments.caller().label, arguments.app().runtime());
    }

    // The pending update a rid names, with the call's own headers and time-out.
    ErrorOr<std::shared_ptr<PendingUpdate const>> pending_update(
        UpdateContext const& context, shell::Arguments const& arguments, std::string_view key)
    {
        // Both parameter tables declare this rid as u32, which is why the value is narrowed to 32
        // bits for the lookup.
        auto rid = arguments.unsigned_integer(key);
        auto entry
            = context.resources->get_as<PendingUpdateResource>(arguments.caller().label, static_cast<uint32_t>(rid));
        if (!entry)
            return failure(fmt::format("The resource id {} is invalid.", rid));
        auto headers = arguments.headers("headers");
        auto timeout = arguments.optional_unsigned_integer("timeout");
        // Without headers or a time-out of its own, the call shares the stored update and nothing
        // is copied.
        if (headers.empty() && !timeout)
            return entry->update();
        // The stored update is shared and must not change, so the call's own values go into a
        // copy. The next call with the same rid sees the check's values again. Headers given here
        // replace the whole list and are not merged: passing one header drops those of the check.
        auto copy = std::make_shared<PendingUpdate>(*entry->update());
        if (!headers.empty())
            copy->headers = std::move(headers);
        if (timeout)
            copy->timeout = std::chrono::milliseconds(*timeout);
        return copy;
    }

    using Command = Task<CommandResult> (*)(UpdateContext, shell::Arguments&);

    // Every command is refused while air-gap mode is on.
    Task<CommandResult> unless_air_gapped(Command command, shell::Arguments& arguments)
    {
        // The flag is read at each call and before the context is made, so a change takes effect
        // with the next command. A command already past this line goes on.
        if (airgap_enabled().load())
            co_return failure("Updater disabled: air-gapped build (VITE_AIRGAPPED)");
        co_return co_await command(UpdateContext::for_app(arguments.app()), arguments);
    }

    // A body the plug-in's table binds: the task holds what it needs as its own
    // parameters, so nothing of the binding has to outlive the call.
    template<Command command> Task<CommandResult> guarded(shell::Arguments& arguments)
    {
        return unless_air_gapped(command, arguments);
    }

    // The package enters the table only after the download has succeeded, so a failed one yields
    // no rid. The answer is the bare rid, which the interface passes to install as bytesRid.
    Task<ErrorOr<OrderedJson>> kept_package(UpdateContext context, std::shared_ptr<PendingUpdate const> update,
        DownloadEvents events, std::string webview, Runtime& runtime)
    {
        auto package
            = CO_TRY(co_await update->download(runtime, std::move(events.progress), std::move(events.finished)));
        co_return OrderedJson(context.resources->add(webview, std::make_shared<PackageResource>(std::move(package))));
    }

    // The task owns a share of the update, so the update lives through the wait even if its table
    // entry goes away. Since a successful install normally ends the program, the null answer is
    // seen only when the step returns.
    Task<ErrorOr<OrderedJson>> installed(std::shared_ptr<PendingUpdate const> update, Package package, Runtime& runtime)
    {
        CO_TRY(co_await update->install(runtime, std::move(package)));
        co_return OrderedJson(nullptr);
    }

    Task<ErrorOr<OrderedJson>> downloaded_and_installed(
        std::shared_ptr<PendingUpdate const> update, DownloadEvents events, Runtime& runtime)
    {
        CO_TRY(co_await update->download_and_install(runtime, std::move(events.progress), std::move(events.finished)));
        co_return OrderedJson(nullptr);
    }

    Task<CommandResult> download_package(UpdateContext context, shell::Arguments& arguments)
    {
        auto update = CO_TRY(pending_update(context, arguments, "rid"));
        co_return co_await kept_package(context, std::move(update), download_events(event_channel(arguments)),
            arguments.caller().label, arguments.app().runtime());
    }

    // The update is looked up before the package, so when both rids are wrong the failure names
    // updateRid's value.
    Task<CommandResult> install(UpdateContext context, shell::Arguments& arguments)
    {
        auto update = CO_TRY(pending_update(context, arguments, "updateRid"));
        auto bytes_rid = arguments.unsigned_integer("bytesRid");
        auto package
            = context.resources->get_as<PackageResource>(arguments.caller().label, static_cast<uint32_t>(bytes_rid));
        if (!package)
            co_return failure(fmt::format("The resource id {} is invalid.", bytes_rid));
        co_return co_await installed(std::move(update), package->package(), arguments.app().runtime());
    }

    // The package passes straight from download to install and is never put in the resource table,
    // so the interface gets no rid for it.
    Task<CommandResult> download_and_install(UpdateContext context, shell::Arguments& arguments)
    {
        auto update = CO_TRY(pending_update(context, arguments, "rid"));
        co_return co_await downloaded_and_installed(
            std::move(update), download_events(event_channel(arguments)), arguments.app().runtime());
    }

    using namespace shell::params;

    // The names in these tables must match the strings the command bodies read, since nothing else
    // ties the two together.
    constexpr shell::Param CHECK[]
        = { optional_headers("headers"), optional_u64("timeout"), optional_boolean("allowDowngrades") };
    // A value of onEvent that is no channel is read past: the progress then goes nowhere.
    constexpr shell::Param DOWNLOAD[]
        = { u32("rid"), optional_headers("headers"), optional_u64("timeout"), optional_any_json("onEvent") };
    // With two rids in one call the update's is named updateRid, where the downloads say rid; the
    // key parameter of pending_update() covers the difference.
    constexpr shell::Param INSTALL[]
        = { u32("updateRid"), optional_headers("headers"), optional_u64("timeout"), u32("bytesRid") };
    // Checks, downloads and installs await the network, the blocking pool and children:
    // each body is a task the server settles from its end.
    constexpr shell::CommandSpec UPDATER_PLUGIN_COMMANDS[] = {
        { "check", CHECK, shell::Mode::Task, shell::Owner::Updates },
        { "download", DOWNLOAD, shell::Mode::Task, shell::Owner::Updates },
        { "download_and_install", DOWNLOAD, shell::Mode::Task, shell::Owner::Updates },
        { "install", INSTALL, shell::Mode::Task, shell::Owner::Updates },
    };

} // namespace

void UpdaterPlugin::setup(shell::App& app)
{
    add_updater_settings_control(app);
    webview_resources::WebviewResources::of(app);
    report_install_failure(updater_settings(app));
}

UpdaterPlugin::UpdaterPlugin()
    : m_commands(UPDATER_PLUGIN_COMMANDS)
{
    // Each name must be one listed in UPDATER_PLUGIN_COMMANDS. MUST brings out a failed bind here,
    // at construction, and not at the first call of the command.
    MUST(m_commands.bind("check", guarded<check>));
    MUST(m_commands.bind("download", guarded<download_package>));
    MUST(m_commands.bind("install", guarded<install>));
    MUST(m_commands.bind("download_and_install", guarded<download_and_install>));
}

} // namespace zephrin::updater
