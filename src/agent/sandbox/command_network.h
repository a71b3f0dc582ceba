#pragma once

#include "agent/sandbox/kernel_rules.h"
#include "base/async/runtime.h"
#include "base/error.h"
#include "base/files/fd.h"

#include <cstddef>
#include <memory>
#include <vector>

// The program's side of a command's network namespace (command_namespaces.h): the
// listening sockets its child made inside arrive on a channel; the first is served by the
// command's proxy, each other one is carried to the same loopback address and port
// outside, where the user's own server listens.
namespace zephrin::agent::sandbox {

class ProxyListener;

// The most listening sockets one command's child makes: the proxy's and the loopback
// servers'.
inline constexpr size_t NAMESPACE_LISTENER_LIMIT = 64;

// Owned by the command's confinement; its sockets live on a strand of the runtime.
// Destroying it closes the listening sockets and every carried connection at once.
class CommandNetwork {
public:
    struct Forward {
        LoopbackListener target;
    };

    // `channel` receives the listening sockets, in the order the child was given: the
    // proxy's, then one per forward (a socket the child could not make is left out).
    [[nodiscard]] static ErrorOr<std::shared_ptr<CommandNetwork>> open(
        Runtime&, UniqueFd channel, std::shared_ptr<ProxyListener>, std::vector<Forward>);
    ~CommandNetwork();

    // At most this many carried connections at once, each also a place in the budget of
    // every command's proxy (ProxyListener::take_place); more are closed at once.
    static constexpr size_t CONNECTION_LIMIT = 128;

    struct State;

private:
    explicit CommandNetwork(std::shared_ptr<State>);
    std::shared_ptr<State> m_state;
};

} // namespace zephrin::agent::sandbox
