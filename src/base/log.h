#pragma once

#include <fmt/format.h>
#include <functional>
#include <string>
#include <string_view>

namespace zephrin::log {

enum class Level {
    Trace,
    Debug,
    Info,
    Warn,
    Error,
};

std::string_view level_name(Level);

// "webview" and "webview::anything" are shown as "webview"; every other target as it is.
std::string_view display_target(std::string_view target);

// One line: "[HH:MM:SS][target][LEVEL] message", local time.
std::string format_line(Level, std::string_view target, std::string_view message);

// Records below warning are dropped. Accepted records go to standard output (flushed)
// and to the forwarder, when one is installed (the shell forwards them to the pages).
void write(Level, std::string_view target, std::string_view message);

using Forwarder = std::function<void(Level, std::string_view target, std::string_view message)>;
void set_forwarder(Forwarder);

template<typename... Args> void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args)
{
    write(Level::Warn, target, fmt::format(format, std::forward<Args>(args)...));
}

template<typename... Args> void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args)
{
    write(Level::Error, target, fmt::format(format, std::forward<Args>(args)...));
}

template<typename... Args> void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args)
{
    write(Level::Info, target, fmt::format(format, std::forward<Args>(args)...));
}

} // namespace zephrin::log
