#include "app/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace zephrin::app {

void fatal(std::string_view message)
{
    std::fflush(stdout);
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::_Exit(FATAL_EXIT_STATUS);
}

} // namespace zephrin::app
