#include "shell/plugin.h"

#include "shell/arguments.h"

#include <fmt/format.h>

namespace zephrin::shell {

std::optional<size_t> PluginCommands::find(std::string_view name) const
{
    for (size_t index = 0; index < m_table.size(); ++index) {
        if (m_table[index].name == name)
            return index;
    }
    return std::nullopt;
}

ErrorOr<void> PluginCommands::bind_any(std::string_view name, AnyBody body)
{
    auto index = find(name);
    if (!index)
        return make_error(fmt::format("cannot bind {}: the plug-in declares no such command", name));
    m_bodies[*index] = std::move(body);
    return {};
}

void PluginCommands::serve(size_t index, InvokeCall& call) const
{
    serve_declared(m_table[index], call, {}, [body = m_bodies[index]](Arguments& arguments) -> detail::AnyResult {
        if (body)
            return body(arguments);
        return CommandResult(
            make_error(fmt::format("{} is not available in this build", arguments.command()), ErrorKind::Unsupported));
    });
}

PluginCommands const& Plugin::commands() const
{
    static PluginCommands const none({});
    return none;
}

} // namespace zephrin::shell
