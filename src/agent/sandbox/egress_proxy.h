#pragma once

#include "base/async/runtime.h"
#include "base/error.h"
#include "base/files/fd.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// The commands' way to the network: an HTTP proxy on loopback (CONNECT for TLS and
// anything else, plain HTTP forwarded in absolute form), one listener for each command
// so that every connection is known to come from it. Each host a connection names is
// put to `decide` before anything is sent to it.
namespace zephrin::agent::sandbox {

// Whether a connection to the host may be made; answered once, on any thread.
using HostDecision = std::function<void(std::string host, std::function<void(bool)> allowed)>;

// A host that names this machine's loopback: "localhost" (and names below it), 127.0.0.0/8,
// "::1".
bool is_loopback_host(std::string_view host);

class ProxyListener {
public:
    // Listens on 127.0.0.1 at a port of the kernel's choice; its connections run on the
    // runtime's workers. `loopback` lets connections to the user's own loopback servers
    // through without asking; without it they are asked like any other host. Every
    // request must carry the listener's own credential (Proxy-Authorization: Basic),
    // which only the command's environment holds: another user's process, or another
    // command, cannot speak through it.
    [[nodiscard]] static ErrorOr<std::shared_ptr<ProxyListener>> open(Runtime&, HostDecision, bool loopback);
    // Stops listening and ends the connections that have not reached their host yet
    // (their questions' answers, look-ups and connects are no longer waited for);
    // connections already through run on until either side closes.
    ~ProxyListener();

    uint16_t port() const { return m_port; }
    // Serves a TCP connection accepted elsewhere as though it had come to this listener:
    // one a command made to this port inside its own network namespace, whose listening
    // socket the program holds.
    void take(UniqueFd connection);
    // The proxy's address with its credential, for the command's proxy variables.
    std::string url() const;

    // At most this many connections at once; more are closed at once.
    static constexpr size_t CONNECTION_LIMIT = 128;

    struct State;

private:
    explicit ProxyListener(std::shared_ptr<State>, uint16_t port);
    std::shared_ptr<State> m_state;
    uint16_t m_port = 0;
};

} // namespace zephrin::agent::sandbox
