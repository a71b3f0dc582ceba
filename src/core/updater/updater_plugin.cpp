#include "core/updater/updater_plugin.h"

#include "base/json_record.h"
#include "core/process_flags/process_flags.h"
#include "core/updater/update_context.h"
#include "core/updater/update_resources.h"
#include "core/webview_resources/webview_resources.h"
#include "records/desktop.h"
#include "shell/app.h"
#include "shell/argument_reader.h"
#include "shell/serve.h"

#include <fmt/format.h>

namespace zephrin::updater {

namespace {

    using shell::CommandResult;

    std::unexpected<Error> failure(std::string text) { return make_error(std::move(text)); }

    ErrorOr<std::vector<std::pair<std::string, std::string>>> headers_of(shell::ArgumentReader const& arguments)
    {
        std::vector<std::pair<std::string, std::string>> headers;
        Json const* found = arguments.find("headers");
        if (!found || found->is_null())
            return headers;
        if (found->is_object()) {
            for (auto const& [name, value] : found->items()) {
                if (!value.is_string())
                    return std::unexpected(arguments.invalid("headers", "values must be strings"));
                headers.emplace_back(name, value.get<std::string>());
            }
            return headers;
        }
        if (found->is_array()) {
            for (auto const& pair : *found) {
                if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
                    return std::unexpected(arguments.invalid("headers", "expected [name, value] pairs"));
                headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
            }
            return headers;
        }
        return std::unexpected(arguments.invalid("headers", "expected a map of names to values"));
    }

    std::optional<shell::Channel> event_channel(shell::InvokeCall const& call, shell::ArgumentReader const& arguments)
    {
        if (Json const* value = arguments.find("onEvent"))
            return call.channel_argument(*value);
        return std::nullopt;
    }

    CommandResult check(shell::InvokeCall& call, UpdateContext const& context, shell::ArgumentReader const& arguments)
    {
        auto headers = TRY(headers_of(arguments));
        auto timeout = TRY(arguments.optional_unsigned_integer("timeout"));
        bool downgrades = TRY(arguments.optional_boolean("allowDowngrades")).value_or(false);
        if (!context.settings)
            return failure("the updater is not configured");
        auto settings = TRY(UpdaterSettings::from_json(*context.settings));
        UpdaterBuilder builder(context.environment(), std::move(settings));
        for (auto& [name, value] : headers)
            builder.header(std::move(name), std::move(value));
        if (timeout)
            builder.timeout(std::chrono::milliseconds(*timeout));
        if (downgrades)
            builder.version_comparator(
                [](SemVer const& current, ReleaseManifest const& release) { return release.version != current; });
        auto updater = TRY(builder.build());
        auto update = TRY(updater.check());
        if (!update)
            return OrderedJson(nullptr);
        records::UpdateInfo info;
        info.current_version = update->current_version;
        info.version = update->version;
        info.date = update->date ? std::optional(date_text(*update->date)) : std::nullopt;
        info.body = update->body;
        info.raw_json = update->raw_json;
        info.rid = context.resources->add(call.caller.label, std::make_shared<PendingUpdateResource>(update));
        return json::to_ordered_value(info);
    }

    // The pending update a rid names, with the call's own headers and time-out.
    ErrorOr<std::shared_ptr<PendingUpdate const>> pending_update(shell::InvokeCall const& call,
        UpdateContext const& context, shell::ArgumentReader const& arguments, std::string_view key)
    {
        auto rid = TRY(arguments.unsigned_integer(key, UINT32_MAX, "u32"));
        auto entry = context.resources->get_as<PendingUpdateResource>(call.caller.label, static_cast<uint32_t>(rid));
        if (!entry)
            return failure(fmt::format("The resource id {} is invalid.", rid));
        auto headers = TRY(headers_of(arguments));
        auto timeout = TRY(arguments.optional_unsigned_integer("timeout"));
        if (headers.empty() && !timeout)
            return entry->update();
        auto copy = std::make_shared<PendingUpdate>(*entry->update());
        if (!headers.empty())
            copy->headers = std::move(headers);
        if (timeout)
            copy->timeout = std::chrono::milliseconds(*timeout);
        return copy;
    }

    ErrorOr<std::string> download(std::optional<shell::Channel> const& channel, PendingUpdate const& update)
    {
        bool started = false;
        auto send = [&](records::DownloadEvent const& event) {
            if (channel)
                channel->send(json::to_ordered_value(event));
        };
        return update.download(
            [&](uint64_t length, std::optional<uint64_t> total) {
                if (!started) {
                    send(records::download_event::Started { total });
                    started = true;
                }
                send(records::download_event::Progress { length });
            },
            [&] { send(records::download_event::Finished {}); });
    }

    CommandResult run(std::string_view command, shell::InvokeCall& call)
    {
        shell::ArgumentReader arguments(call, command);
        TRY(arguments.require_json("rid"));
        if (airgap_enabled().load())
            return failure("Updater disabled: air-gapped build (VITE_AIRGAPPED)");
        UpdateContext context = UpdateContext::for_app(*call.app);
        if (command == "check")
            return check(call, context, arguments);
        if (command == "download") {
            auto update = TRY(pending_update(call, context, arguments, "rid"));
            auto package = TRY(download(event_channel(call, arguments), *update));
            return OrderedJson(
                context.resources->add(call.caller.label, std::make_shared<PackageResource>(std::move(package))));
        }
        if (command == "install") {
            auto update = TRY(pending_update(call, context, arguments, "updateRid"));
            auto bytes_rid = TRY(arguments.unsigned_integer("bytesRid", UINT32_MAX, "u32"));
            auto package
                = context.resources->get_as<PackageResource>(call.caller.label, static_cast<uint32_t>(bytes_rid));
            if (!package)
                return failure(fmt::format("The resource id {} is invalid.", bytes_rid));
            TRY(update->install(*package->bytes()));
            return OrderedJson(nullptr);
        }
        // download_and_install
        auto update = TRY(pending_update(call, context, arguments, "rid"));
        auto package = TRY(download(event_channel(call, arguments), *update));
        TRY(update->install(package));
        return OrderedJson(nullptr);
    }

} // namespace

void UpdaterPlugin::setup(shell::App& app)
{
    add_updater_settings_control(app);
    webview_resources::WebviewResources::of(app);
    report_install_failure(updater_settings(app));
}

bool UpdaterPlugin::invoke(std::string_view command, shell::InvokeCall& call)
{
    if (command != "check" && command != "download" && command != "install" && command != "download_and_install")
        return false;
    shell::serve(shell::Mode::Blocking, call,
        [command = std::string(command)](shell::InvokeCall& owned) { return run(command, owned); });
    return true;
}

} // namespace zephrin::updater
