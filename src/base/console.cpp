/*
 * Writes lines to a stream, or hands those for standard output to a replaceable route that both
 * functions reach under one mutex.
 */
#include "base/console.h"

#include <mutex>
#include <string>

namespace zephrin::log {

namespace {

    std::mutex s_stdout_route_mutex;
    std::function<void(std::string_view)> s_stdout_route;

} // namespace

void print_line(std::FILE* stream, std::string_view text)
{
    if (stream == stdout) {
        // Held while the route runs and not recursive, so a route must not call
        // route_stdout_lines() either.
        std::lock_guard lock(s_stdout_route_mutex);
        if (s_stdout_route) {
            s_stdout_route(text);
            return;
        }
    }
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
}

void route_stdout_lines(std::function<void(std::string_view)> route)
{
    std::lock_guard lock(s_stdout_route_mutex);
    s_stdout_route = std::move(route);
}

} // namespace zephrin::log
