#pragma once

#include "base/error.h"
#include "base/json/json.h"
#include "shell/command.h"

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zephrin::shell {

struct InvokeCall;

// The one server of declared commands: a constant table (name, parameters in decoding
// order, mode, owner) and the body bound to each name. The program's own command table
// and every plug-in fill one. Serving a call decodes its arguments by the declaration
// and runs the body in the declared mode (serve_declared), so no body picks a thread or
// matches a name; a command declared and left unbound answers "<command> is not
// available in this build" once its arguments have been decoded. Bound while the
// program starts; read-only after, from any thread.
class CommandSet {
public:
    static constexpr size_t MAX_NAME_LENGTH = 64;

    explicit CommandSet(std::span<CommandSpec const> table, DecodeChecks checks = {});

    // Binds the body of a declared command. Fails when the table has no such name:
    // binders MUST() it, so a misspelt name stops the program at start-up. `body` takes
    // the decoded Arguments and returns CommandResult or TextResult, or a task of either
    // (shell/command.h, TaskBody).
    template<typename F> [[nodiscard]] ErrorOr<void> bind(std::string_view name, F body)
    {
        return bind_any(name,
            [body = std::move(body)](Arguments& arguments) mutable -> detail::AnyResult { return body(arguments); });
    }

    // The lookups that record and managed-state parameters need; set before the first call.
    void set_checks(DecodeChecks checks) { m_checks = checks; }

    // Index of the command in the table; no allocation, no hashing.
    std::optional<size_t> find(std::string_view name) const;
    std::span<CommandSpec const> table() const { return m_table; }
    bool is_bound(size_t index) const { return static_cast<bool>(m_bodies[index]); }

    // Serves a call of the command at `index` (found by find()); the call is moved out
    // and will be answered.
    void serve(size_t index, InvokeCall&) const;
    // find() and serve() together: false, the call untouched, when the name is not one
    // of this set's.
    bool invoke(InvokeCall&) const;

    // The table as JSON, for the harness: per command its name, mode, owner, whether a
    // body is bound, and its parameters in decoding order (key, kind, record type).
    Json describe() const;

    static std::string not_available_text(std::string_view command);

private:
    ErrorOr<void> bind_any(std::string_view name, AnyBody);

    std::span<CommandSpec const> m_table;
    std::vector<AnyBody> m_bodies;
    DecodeChecks m_checks;
    // Table indices ordered by name length, and for each length its range in that order.
    std::vector<uint16_t> m_by_length;
    std::array<std::pair<uint16_t, uint16_t>, MAX_NAME_LENGTH + 1> m_length_ranges {};
};

} // namespace zephrin::shell
