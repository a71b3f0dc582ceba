#pragma once

#include "bridge/arguments.h"
#include "bridge/command.h"

#include <array>
#include <optional>
#include <span>
#include <vector>

namespace zephrin::shell {
struct InvokeCall;
}

namespace zephrin::bridge {

// Serves the program's own commands: finds the command by name, decodes its arguments
// in the table's order, runs its body in the command's mode and answers the call.
// The table is constant; bodies are bound once at start-up by the feature modules,
// and a command whose body is not bound answers "<command> is not available in this
// build" after its arguments have been decoded. Thread-safe after start-up.
class Dispatcher {
public:
    static constexpr size_t MAX_NAME_LENGTH = 64;

    explicit Dispatcher(std::span<CommandSpec const> table);

    // Binds the body of a command of the table. Fails when the table has no such
    // name: binders MUST() it, so a misspelt name stops the program at start-up. Where
    // the body runs is the table's mode alone: a body that waits on a peer, a child or
    // a daemon answers later through its responder, and short file or database work
    // is a Blocking command.
    [[nodiscard]] ErrorOr<void> bind(std::string_view name, Body);
    void set_record_lookup(Arguments::RecordLookup lookup) { m_record_lookup = lookup; }
    void set_state_check(Arguments::StateCheck check) { m_state_check = check; }

    // The shell's invoke handler. True when the name is a command of the table: the
    // call has then been moved out and will be answered. False leaves the call to the
    // caller untouched.
    bool invoke(shell::InvokeCall& call);

    // Index of the command in the table; no allocation, no hashing.
    std::optional<size_t> find(std::string_view name) const;

    std::span<CommandSpec const> table() const { return m_table; }
    bool is_bound(size_t index) const { return m_bodies[index] != nullptr; }

    // The table as JSON, for the harness: per command its name, mode, owner, whether a
    // body is bound, and its parameters in decoding order (key, kind, record type).
    Json describe() const;

    static std::string not_available_text(std::string_view command);

private:
    std::span<CommandSpec const> m_table;
    std::vector<Body> m_bodies;
    // Table indices ordered by name length, and for each length its range in that order.
    std::vector<uint16_t> m_by_length;
    std::array<std::pair<uint16_t, uint16_t>, MAX_NAME_LENGTH + 1> m_length_ranges {};
    Arguments::RecordLookup m_record_lookup = nullptr;
    Arguments::StateCheck m_state_check = nullptr;
};

} // namespace zephrin::bridge
