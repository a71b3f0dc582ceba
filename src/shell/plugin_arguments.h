#pragma once

#include "base/json.h"
#include "shell/invoke.h"

#include <expected>
#include <optional>
#include <string>

namespace zephrin::shell {

// Reads the named arguments of a plug-in call. Every failure is worded with the
// shell's invalid-arguments text, naming the command and the key.
class PluginArguments {
public:
    PluginArguments(std::string_view command, InvokeCall const& call);

    std::expected<std::string, std::string> text(std::string_view key) const;
    std::expected<std::optional<std::string>, std::string> optional_text(std::string_view key) const;
    // The value as sent; null when the key is absent.
    Json const& json(std::string_view key) const;
    bool has(std::string_view key) const;

private:
    std::string m_command;
    Json m_object;
};

} // namespace zephrin::shell
