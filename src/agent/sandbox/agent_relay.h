#pragma once

#include "base/async/runtime.h"
#include "base/error.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

// The user's ssh-agent for a command: a socket of the command's own, in a folder it may
// connect in, whose connections the program carries to the agent's socket. The command
// can use the agent's keys to sign an ssh login, never read, add, remove or lock them,
// and reaches nothing else of the folder the agent's socket lies in (the session bus
// often lies beside it).
namespace zephrin::agent::sandbox {

// Whether one agent request (its type byte and contents, without the length prefix)
// is one ssh needs to sign in: the list of identities, a sign request, or the extension
// that binds a signature to its session ("session-bind@openssh.com"). The relay answers
// every other request with a failure of its own.
bool agent_message_passes(std::span<uint8_t const> message);

class AgentRelay {
public:
    // Listens at `path` (which must not exist) and carries each connection made there
    // to the socket at `agent`, on the runtime's workers.
    [[nodiscard]] static ErrorOr<std::shared_ptr<AgentRelay>> open(
        Runtime&, std::filesystem::path agent, std::filesystem::path path);
    // Stops listening and removes the socket file; connections made run on until either
    // side closes.
    ~AgentRelay();

    std::filesystem::path const& path() const { return m_path; }

    struct State;

private:
    AgentRelay(std::shared_ptr<State>, std::filesystem::path);
    std::shared_ptr<State> m_state;
    std::filesystem::path m_path;
};

} // namespace zephrin::agent::sandbox
