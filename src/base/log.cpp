/*
 * Formats each accepted record as one line and prints it under a mutex that also guards the
 * installed forwarder, then passes the unformatted record to that forwarder.
 */
#include "base/log.h"

#include "base/console.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace zephrin::log {

namespace {

    std::mutex s_mutex;
    Forwarder s_forwarder;

} // namespace

std::string_view level_name(Level level)
{
    switch (level) {
    case Level::Trace:
        return "TRACE";
    case Level::Debug:
        return "DEBUG";
    case Level::Info:
        return "INFO";
    case Level::Warn:
        return "WARN";
    case Level::Error:
        return "ERROR";
    }
    // Reached only by a value outside the enumerators.
    return "ERROR";
}

std::string_view display_target(std::string_view target)
{
    constexpr std::string_view webview = "webview";
    // The "::" is part of the match, so "webviewer" keeps its own name.
    if (target == webview || target.starts_with("webview::"))
        return webview;
    return target;
}

std::string format_line(Level level, std::string_view target, std::string_view message)
{
    std::time_t now = std::time(nullptr);
    std::tm local {};
    localtime_r(&now, &local);
    char clock[16];
    std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
    return fmt::format("[{}][{}][{}] {}", clock, display_target(target), level_name(level), message);
}

void write(Level level, std::string_view target, std::string_view message)
{
    // Relies on the enumerators being declared in rising severity.
    if (level < Level::Warn)
        return;
    std::string line = format_line(level, target, message);
    Forwarder forwarder;
    {
        std::lock_guard lock(s_mutex);
        print_line(stdout, line);
        // Copied under the lock but called after it is released, so a forwarder that itself logs
        // does not deadlock on this non-recursive mutex. A forwarder just replaced may therefore
        // still get a call.
        forwarder = s_forwarder;
    }
    if (forwarder)
        forwarder(level, target, message);
}

// An empty function turns forwarding off.
void set_forwarder(Forwarder forwarder)
{
    std::lock_guard lock(s_mutex);
    s_forwarder = std::move(forwarder);
}

} // namespace zephrin::log
