#include "core/log_plugin/log_plugin.h"

#include "base/log.h"
#include "base/text/unicode.h"
#include "shell/app.h"
#include "shell/arguments.h"

#include <fmt/format.h>

namespace zephrin::log_plugin {

namespace {

    // The page's numeric levels: 1 trace, 2 debug, 3 info, 4 warn, 5 error.
    std::optional<log::Level> level_from(Json const& value)
    {
        // A level sent as text or as a fraction such as 3.0 is refused, not rounded.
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

    // The inverse of level_from, so it relies on log::Level counting from zero in the page's
    // order: Trace is 0 and becomes 1, Error is 4 and becomes 5.
    int level_number(log::Level level) { return static_cast<int>(level) + 1; }

} // namespace

std::string escape_control_characters(std::string_view text)
{
    std::string escaped;
    escaped.reserve(text.size());
    while (!text.empty()) {
        auto step = unicode::utf8_step(text);
        std::string_view character = text.substr(0, step.length);
        text.remove_prefix(step.length);
        if (!step.valid) {
            for (unsigned char byte : character)
                escaped += fmt::format("\\x{:02x}", byte);
            continue;
        }
        char32_t code_point = step.code_point;
        switch (code_point) {
        case '\n':
            escaped += "\\n";
            // Inside the switch, continue moves the while loop on to the next character, so the
            // escape is not followed by the character itself.
            continue;
        case '\r':
            escaped += "\\r";
            continue;
        case '\t':
            escaped += "\\t";
            continue;
        default:
            break;
        }
        // Tested on the decoded code point, not on bytes: a C1 control takes two bytes in UTF-8,
        // and bytes 0x80 to 0x9F also occur inside printable characters.
        bool control = code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F);
        bool line_break = code_point == 0x2028 || code_point == 0x2029;
        if (control || line_break)
            escaped += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(code_point));
        else
            escaped += character;
    }
    return escaped;
}

// The forwarder refers to the App, so it must not outlive the plug-in.
LogPlugin::~LogPlugin() { log::set_forwarder({}); }

void LogPlugin::setup(shell::App& app)
{
    log::set_forwarder([&app](log::Level level, std::string_view, std::string_view message) {
        app.emit("log://log", Json { { "level", level_number(level) }, { "message", message } });
    });
}

namespace {

    using namespace shell::params;

    // The level and location are read by the body, which names an unknown level itself.
    constexpr shell::Param LOG[] = { text("message"), optional_any_json("level"), optional_any_json("location") };
    constexpr shell::CommandSpec LOG_COMMANDS[] = { { "log", LOG, shell::Mode::Sync, shell::Owner::AppShell } };

    shell::CommandResult write_log(shell::Arguments& arguments)
    {
        auto level = level_from(arguments.json("level"));
        if (!level)
            return make_error("invalid log level");
        // With the location "main.ts:10" the target becomes "webview::main.ts:10"; a missing,
        // empty or non-text location leaves plain "webview".
        std::string target = "webview";
        if (Json const& location = arguments.json("location");
            location.is_string() && !location.get_ref<std::string const&>().empty())
            target += "::" + escape_control_characters(location.get<std::string>());
        // A page's text is printed among the program's own lines: a line break in it would
        // start a line that looks like ours, and a terminal escape would act on the terminal.
        log::write(*level, target, escape_control_characters(arguments.text("message")));
        return OrderedJson();
    }

} // namespace

LogPlugin::LogPlugin()
    : m_commands(LOG_COMMANDS)
{
    MUST(m_commands.bind("log", write_log));
}

} // namespace zephrin::log_plugin
