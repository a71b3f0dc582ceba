/*
 * Holds one process-wide argument list without a lock, so it must be set before other threads read
 * it.
 */
#include "app/process_arguments.h"

namespace zephrin::app {

namespace {

    std::vector<std::string> s_arguments;

} // namespace

void set_process_arguments(std::vector<std::string> arguments) { s_arguments = std::move(arguments); }

std::vector<std::string> const& process_arguments() { return s_arguments; }

} // namespace zephrin::app
