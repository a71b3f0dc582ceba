#pragma once

#include <string>
#include <vector>

namespace zephrin::app {

// The program's own command line, the program path first, without the options that
// choose the backend. Set once by the entry before the application starts.
void set_process_arguments(std::vector<std::string>);
std::vector<std::string> const& process_arguments();

} // namespace zephrin::app
