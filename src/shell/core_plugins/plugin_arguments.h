#pragma once

#include "base/json.h"
#include "shell/invoke.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zephrin::shell::core_plugins {

// What a core command answers: its value, or the text the page's call is rejected with.
using CommandResult = std::expected<Json, std::string>;

// Settles `call` with `result`.
void answer(InvokeCall&, CommandResult result);

// The named arguments of one core command call, read with the shell's texts for a
// missing or mistyped argument.
class PluginArguments {
public:
    PluginArguments(InvokeCall const&, std::string_view command);

    // Whether the payload is a JSON object at all.
    std::expected<void, std::string> valid() const;

    // Nothing when the key is absent or null.
    Json const* find(std::string_view key) const;

    std::expected<std::string, std::string> text(std::string_view key) const;
    std::expected<std::optional<std::string>, std::string> optional_text(std::string_view key) const;
    std::expected<std::vector<std::string>, std::string> texts(std::string_view key) const;
    std::expected<Json, std::string> json(std::string_view key) const;

    std::unexpected<std::string> invalid(std::string_view key, std::string_view reason) const;

private:
    Json const* m_object = nullptr;
    std::string_view m_command;
};

} // namespace zephrin::shell::core_plugins
