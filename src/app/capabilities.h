#pragma once

#include <memory>

namespace zephrin::shell {
class AccessControl;
}

namespace zephrin::app {

// The grants that decide which window may call which plug-in command, with the
// scopes of those calls. Built once into the context.
std::shared_ptr<shell::AccessControl const> build_access_control();

} // namespace zephrin::app
