#pragma once

#include "base/json.h"

#include <expected>
#include <string>
#include <string_view>

namespace zephrin::shell {

struct Caller;

// Decides whether a window may call a plug-in command, and with which scopes.
// Built once into the context; read-only and shared by every thread.
class AccessControl {
public:
    virtual ~AccessControl() = default;

    // `key` is "plugin:<name>|<command>". The value is the scope data resolved for the
    // call (null when the command has none); the error is the refusal text.
    virtual std::expected<Json, std::string> check_plugin_call(std::string_view key, Caller const&) const = 0;
};


} // namespace zephrin::shell
