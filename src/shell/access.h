#pragma once

#include "base/error.h"

#include <memory>
#include <string>
#include <string_view>

namespace zephrin::shell {

struct Caller;
class CallScopes;

// Decides whether a window may call a plug-in command, and with which scopes.
// Built once into the context; read-only and shared by every thread.
class AccessControl {
public:
    virtual ~AccessControl() = default;

    // The scopes of a granted call (shell/acl_scope.h; null when the command has none),
    // or the refusal (PermissionDenied) with its text.
    using CheckResult = ErrorOr<std::shared_ptr<CallScopes const>>;

    // `key` is "plugin:<name>|<command>".
    virtual CheckResult check_plugin_call(std::string_view key, Caller const&) const = 0;
};

} // namespace zephrin::shell
