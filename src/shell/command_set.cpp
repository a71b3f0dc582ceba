/*
 * Finds a declared command by name and runs the body bound to it. The constructor builds an index
 * of the table by name length, which find() uses for binding and for calls alike. Bodies sit in a
 * vector parallel to the table, so one index serves both. invoke() looks the name up and hands the
 * call to serve(), which passes it on to serve_declared() with the body wrapped in run_bound().
 */
#include "shell/command_set.h"

#include "shell/arguments.h"
#include "shell/invoke.h"

#include <algorithm>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace zephrin::shell {

namespace {
    // Runs after the arguments were decoded, so a call with bad arguments to an unbound command is
    // rejected for its arguments first.
    detail::AnyResult run_bound(AnyBody const& body, Arguments& arguments)
    {
        if (body)
            return body(arguments);
        return CommandResult(make_error(CommandSet::not_available_text(arguments.command()), ErrorKind::Unsupported));
    }
} // namespace

CommandSet::CommandSet(std::span<CommandSpec const> table, DecodeChecks checks)
    : m_table(table)
    , m_bodies(table.size())
    , m_checks(checks)
{
    m_by_length.reserve(table.size());
    for (size_t i = 0; i < table.size(); ++i) {
        // The length is used below as an index into m_length_ranges, which has MAX_NAME_LENGTH + 1
        // entries.
        VERIFY(table[i].name.size() <= MAX_NAME_LENGTH);
        m_by_length.push_back(static_cast<uint16_t>(i));
    }
    // Being stable, the sort keeps names of equal length in table order, so if a name is declared
    // twice, find() returns the first.
    std::stable_sort(m_by_length.begin(), m_by_length.end(),
        [&](uint16_t a, uint16_t b) { return table[a].name.size() < table[b].name.size(); });
    for (size_t position = 0; position < m_by_length.size(); ++position) {
        size_t length = table[m_by_length[position]].name.size();
        auto& range = m_length_ranges[length];
        // An equal pair means that no name of this length was seen yet. Names of lengths 3, 5 and
        // 3 give the order 0, 2, 1 and the half-open ranges 0 to 2 for length 3 and 2 to 3 for
        // length 5.
        if (range.first == range.second)
            range.first = static_cast<uint16_t>(position);
        range.second = static_cast<uint16_t>(position + 1);
    }
}

std::optional<size_t> CommandSet::find(std::string_view name) const
{
    // Keeps the array access below in bounds. A length no command has gives an empty range, and
    // the loop compares nothing.
    if (name.size() > MAX_NAME_LENGTH)
        return std::nullopt;
    auto [begin, end] = m_length_ranges[name.size()];
    for (uint16_t position = begin; position < end; ++position) {
        uint16_t index = m_by_length[position];
        if (m_table[index].name == name)
            return index;
    }
    return std::nullopt;
}

ErrorOr<void> CommandSet::bind_any(std::string_view name, AnyBody body)
{
    auto index = find(name);
    if (!index)
        return make_error(fmt::format("cannot bind {}: no such command is declared", name));
    // Binding a name again replaces its earlier body.
    m_bodies[*index] = std::move(body);
    return {};
}

void CommandSet::serve(size_t index, InvokeCall& call) const
{
    AnyBody const& body = m_bodies[index];
    // A Sync body runs before serve_declared() returns and may be borrowed; a body that
    // runs later holds a copy, so the call never outlives what it runs.
    if (m_table[index].mode == Mode::Sync)
        return serve_declared(
            m_table[index], call, m_checks, [&body](Arguments& arguments) { return run_bound(body, arguments); });
    // Each call copies the body with what it captured by value, so changes a body makes to those
    // captures don't reach the next call. A Sync body is used in place and keeps them.
    serve_declared(m_table[index], call, m_checks, [body](Arguments& arguments) { return run_bound(body, arguments); });
}

// True means only that the call was handed over; a failed decoding or an unbound body still counts
// as served.
bool CommandSet::invoke(InvokeCall& call) const
{
    auto index = find(call.command);
    if (!index)
        return false;
    serve(*index, call);
    return true;
}

Json CommandSet::describe() const
{
    Json commands = Json::array();
    for (size_t index = 0; index < m_table.size(); ++index) {
        CommandSpec const& definition = m_table[index];
        Json params = Json::array();
        for (Param const& param : definition.params) {
            Json entry = { { "key", param.key }, { "kind", kind_name(param.kind) } };
            // Only parameters that name a record or state type get a "type" member; readers must
            // expect it to be missing.
            if (!param.type.empty())
                entry["type"] = param.type;
            params.push_back(std::move(entry));
        }
        commands.push_back({ { "name", definition.name }, { "mode", mode_name(definition.mode) },
            { "owner", static_cast<int>(definition.owner) }, { "bound", is_bound(index) },
            { "params", std::move(params) } });
    }
    return commands;
}

std::string CommandSet::not_available_text(std::string_view command)
{
    return fmt::format("{} is not available in this build", command);
}

} // namespace zephrin::shell
