#include "bridge/dispatcher.h"

#include "base/log.h"
#include "shell/app.h"

#include <algorithm>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace zephrin::bridge {

Dispatcher::Dispatcher(std::span<CommandSpec const> table)
    : m_table(table)
    , m_bodies(table.size(), nullptr)
{
    m_by_length.reserve(table.size());
    for (size_t i = 0; i < table.size(); ++i) {
        VERIFY(table[i].name.size() <= MAX_NAME_LENGTH);
        m_by_length.push_back(static_cast<uint16_t>(i));
    }
    std::stable_sort(m_by_length.begin(), m_by_length.end(),
        [&](uint16_t a, uint16_t b) { return table[a].name.size() < table[b].name.size(); });
    for (size_t position = 0; position < m_by_length.size(); ++position) {
        size_t length = table[m_by_length[position]].name.size();
        auto& range = m_length_ranges[length];
        if (range.first == range.second)
            range.first = static_cast<uint16_t>(position);
        range.second = static_cast<uint16_t>(position + 1);
    }
}

std::optional<size_t> Dispatcher::find(std::string_view name) const
{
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

bool Dispatcher::bind(std::string_view name, Body body)
{
    auto index = find(name);
    if (!index)
        return false;
    m_bodies[*index] = body;
    return true;
}

std::string Dispatcher::not_available_text(std::string_view command)
{
    return fmt::format("{} is not available in this build", command);
}

bool Dispatcher::invoke(shell::InvokeCall& call)
{
    auto index = find(call.command);
    if (!index)
        return false;

    switch (m_table[*index].mode) {
    case Mode::Sync:
        run(*index, call);
        break;
    case Mode::Task:
    case Mode::Blocking: {
        // The task owns the call from here; the dispatcher keeps nothing of it.
        auto owned = std::make_shared<shell::InvokeCall>(std::move(call));
        auto task = [this, index = *index, owned] { run(index, *owned); };
        if (m_table[*index].mode == Mode::Task)
            owned->app->runtime().spawn(std::move(task));
        else
            (void)owned->app->runtime().spawn_blocking(std::move(task));
        break;
    }
    }
    return true;
}

void Dispatcher::run(size_t index, shell::InvokeCall& call) const
{
    CommandSpec const& spec = m_table[index];
    Arguments arguments(spec, call);
    CommandResult result;
    try {
        if (auto decoded = arguments.decode(m_record_lookup, m_state_check); !decoded)
            result = std::unexpected(std::move(decoded.error()));
        else if (Body body = m_bodies[index])
            result = body(arguments);
        else
            result = std::unexpected(not_available_text(spec.name));
    } catch (std::exception const& exception) {
        // Nothing a body throws may leave a call unanswered or reach the event loop.
        log::error("bridge", "command {} failed: {}", spec.name, exception.what());
        result = std::unexpected(std::string(exception.what()));
    }
    if (result)
        std::move(call.responder).resolve(std::move(*result));
    else
        std::move(call.responder).reject(Json(std::move(result.error())));
}

} // namespace zephrin::bridge
