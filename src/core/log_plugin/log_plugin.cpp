#include "core/log_plugin/log_plugin.h"

#include "base/log.h"
#include "shell/app.h"
#include "shell/plugin_arguments.h"

namespace zephrin::log_plugin {

namespace {

    // The page's numeric levels: 1 trace, 2 debug, 3 info, 4 warn, 5 error.
    std::optional<log::Level> level_from(Json const& value)
    {
        if (!value.is_number_integer())
            return std::nullopt;
        switch (value.get<int>()) {
        case 1:
            return log::Level::Trace;
        case 2:
            return log::Level::Debug;
        case 3:
            return log::Level::Info;
        case 4:
            return log::Level::Warn;
        case 5:
            return log::Level::Error;
        default:
            return std::nullopt;
        }
    }

    int level_number(log::Level level) { return static_cast<int>(level) + 1; }

} // namespace

LogPlugin::~LogPlugin() { log::set_forwarder({}); }

void LogPlugin::setup(shell::App& app)
{
    log::set_forwarder([&app](log::Level level, std::string_view, std::string_view message) {
        app.emit("log://log", Json { { "level", level_number(level) }, { "message", message } });
    });
}

bool LogPlugin::invoke(std::string_view command, shell::InvokeCall& call)
{
    if (command != "log")
        return false;
    shell::PluginArguments arguments(command, call);
    auto level = level_from(arguments.json("level"));
    auto message = arguments.text("message");
    if (!level || !message) {
        std::move(call.responder).reject(message ? std::string("invalid log level") : message.error());
        return true;
    }
    std::string target = "webview";
    if (auto const& location = arguments.json("location"); location.is_string() && !location.get<std::string>().empty())
        target += "::" + location.get<std::string>();
    log::write(*level, target, *message);
    std::move(call.responder).resolve(nullptr);
    return true;
}

} // namespace zephrin::log_plugin
