/*
 * Looks up a command by name, decodes its arguments, runs its body and answers the call. The
 * constructor builds an index by name length that find searches, and bind attaches bodies to the
 * table entries find returns. invoke either runs a command directly or hands it to the runtime as
 * a task; both paths end in run, which resolves or rejects the call's responder. Bodies are read
 * without a lock, so binding has to be finished before calls arrive.
 */
#include "bridge/dispatcher.h"

#include "base/log.h"
#include "base/unicode.h"
#include "shell/app.h"

#include <algorithm>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace zephrin::bridge {

namespace {

    // The JSON writer's message when the value holds a text it cannot write (a string or
    // key that is not UTF-8); nothing when the value can be written. Walks the value
    // instead of writing it, so a large result is not written twice.
    template<typename AnyJson> std::optional<std::string> unwritable(AnyJson const& value)
    {
        auto writer_message = [](std::string const& text) -> std::optional<std::string> {
            try {
                (void)Json(text).dump();
            } catch (Json::exception const& exception) {
                return std::string(exception.what());
            }
            return std::nullopt;
        };
        switch (value.type()) {
        case AnyJson::value_t::string: {
            auto const& text = value.template get_ref<std::string const&>();
            if (!unicode::is_valid_utf8(text))
                return writer_message(text);
            return std::nullopt;
        }
        case AnyJson::value_t::array:
            for (auto const& element : value) {
                if (auto message = unwritable(element))
                    return message;
            }
            return std::nullopt;
        // A key can be as unwritable as a value, so each key is checked before the element under
        // it; the first bad text met ends the walk.
        case AnyJson::value_t::object:
            for (auto const& [key, element] : value.items()) {
                if (!unicode::is_valid_utf8(key))
                    return writer_message(key);
                if (auto message = unwritable(element))
                    return message;
            }
            return std::nullopt;
        default:
            return std::nullopt;
        }
    }

} // namespace

Dispatcher::Dispatcher(std::span<CommandSpec const> table)
    : m_table(table)
    , m_bodies(table.size(), nullptr)
{
    m_by_length.reserve(table.size());
    for (size_t i = 0; i < table.size(); ++i) {
        // find uses a name's length as an index into m_length_ranges, so a longer name must not
        // enter the table.
        VERIFY(table[i].name.size() <= MAX_NAME_LENGTH);
        m_by_length.push_back(static_cast<uint16_t>(i));
    }
    // A stable sort keeps table order among names of equal length, so of two equal names find
    // returns the earlier one.
    std::stable_sort(m_by_length.begin(), m_by_length.end(),
        [&](uint16_t a, uint16_t b) { return table[a].name.size() < table[b].name.size(); });
    // Turns the sorted order into one half-open range of positions per length. Name lengths 5, 3,
    // 5 sort to the indices 1, 0, 2, giving length 3 the range 0 to 1 and length 5 the range 1 to
    // 3. A length with no names keeps equal ends.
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
    // Must come before the look-up by length, which would otherwise read past the ranges.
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

Json Dispatcher::describe() const
{
    Json commands = Json::array();
    for (size_t index = 0; index < m_table.size(); ++index) {
        CommandSpec const& definition = m_table[index];
        Json params = Json::array();
        for (Param const& param : definition.params) {
            Json entry = { { "key", param.key }, { "kind", kind_name(param.kind) } };
            if (!param.type.empty())
                entry["type"] = param.type;
            params.push_back(std::move(entry));
        }
        commands.push_back({ { "name", definition.name }, { "mode", mode_name(definition.mode) },
            { "owner", definition.owner }, { "bound", is_bound(index) }, { "params", std::move(params) } });
    }
    return commands;
}

std::string Dispatcher::not_available_text(std::string_view command)
{
    return fmt::format("{} is not available in this build", command);
}

// True means the call was taken, not that the command succeeded; failures reach the responder. On
// false the call is untouched, so the caller can still use it.
bool Dispatcher::invoke(shell::InvokeCall& call)
{
    auto index = find(call.command);
    if (!index)
        return false;

    CommandSpec const& definition = m_table[*index];
    // A command without parameters reads nothing of the payload; let it go at once.
    if (definition.params.empty())
        call.payload = Json();

    switch (definition.mode) {
    case Mode::Sync:
        run(*index, call);
        break;
    case Mode::Task:
    case Mode::Blocking: {
        // The task owns the call from here; the dispatcher keeps nothing of it.
        auto owned = std::make_shared<shell::InvokeCall>(std::move(call));
        // The task captures this, so the command set must outlive it. Sharing the call lets owned
        // still reach the runtime after the task has been moved away.
        auto task = [this, index = *index, owned] { run(index, *owned); };
        if (definition.mode == Mode::Task)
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
    CommandSpec const& definition = m_table[index];
    Arguments arguments(definition, call);
    CommandResult result;
    try {
        // A decoding error skips the body, and a table entry with no body bound is answered with
        // the not-available text.
        if (auto decoded = arguments.decode(m_record_lookup, m_state_check); !decoded)
            result = std::unexpected(std::move(decoded.error()));
        else if (Body body = m_bodies[index])
            result = body(arguments);
        else
            result = std::unexpected(not_available_text(definition.name));
    } catch (std::exception const& exception) {
        // Nothing a body throws may leave a call unanswered or reach the event loop.
        log::error("bridge", "command {} failed: {}", definition.name, exception.what());
        result = std::unexpected(std::string(exception.what()));
    } catch (...) {
        log::error("bridge", "command {} failed with an exception that is no std::exception", definition.name);
        result = std::unexpected(fmt::format("{} failed", definition.name));
    }
    // Checked before the responder takes the value, so a result with bad UTF-8 becomes a rejection
    // carrying the writer's message.
    if (result) {
        if (auto message = unwritable(*result))
            result = std::unexpected(std::move(*message));
    }
    if (result)
        std::move(call.responder).resolve(std::move(*result));
    else
        std::move(call.responder).reject(Json(std::move(result.error())));
}

} // namespace zephrin::bridge
