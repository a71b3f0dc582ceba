#pragma once

#include "agent/sandbox/proxy_request.h"
#include "base/async/clock.h"
#include "base/async/runtime.h"
#include "base/error.h"
#include "base/files/fd.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// The commands' way to the network: an HTTP proxy (CONNECT for TLS and anything else,
// plain HTTP forwarded in absolute form), one listener for each command so that every
// connection is known to come from it. Each request is judged on its own: its host is
// put to `decide` before anything is sent to it or looked up, and the address it
// resolves to is judged before it is connected to, once.
namespace zephrin::agent::sandbox {

// Whether a connection to the host may be made; answered once, on any thread.
using HostDecision = std::function<void(std::string host, std::function<void(bool)> allowed)>;

struct ProxyOptions {
    // The user's own loopback servers are reached without asking: a host named as a
    // loopback address or "localhost". Without it a loopback address is asked like any
    // other host, when the request names it as it is.
    bool loopback = false;
    // Names the user let resolve to this machine or a local network (in lower case).
    // Any other name that resolves to such an address is refused: a name the user
    // allowed must not lead to a server of theirs that trusts loopback.
    std::vector<std::string> loopback_names {};
    // Where the deadline of a request head comes from; the runtime's clock when null.
    Clock* clock = nullptr;
};

class ProxyListener {
public:
    // Listens on 127.0.0.1 at a port of the kernel's choice; its connections run on the
    // runtime's workers. Every request must carry the listener's own credential
    // (Proxy-Authorization: Basic), which only the command's environment holds: another
    // user's process, or another command, cannot speak through it.
    [[nodiscard]] static ErrorOr<std::shared_ptr<ProxyListener>> open(Runtime&, HostDecision, ProxyOptions);
    [[nodiscard]] static ErrorOr<std::shared_ptr<ProxyListener>> open(
        Runtime& runtime, HostDecision decide, bool loopback)
    {
        return open(runtime, std::move(decide), ProxyOptions { .loopback = loopback });
    }
    // The same on a listening TCP socket made elsewhere (inside a network namespace of
    // the command's own, on any address), which the listener owns from now on.
    [[nodiscard]] static ErrorOr<std::shared_ptr<ProxyListener>> serve(
        Runtime&, UniqueFd listening, HostDecision, ProxyOptions);
    // A connection of the command accepted elsewhere (one it made inside its own network
    // namespace to a listening socket the program holds), served as one accepted here:
    // counted in the command's share and the budget, its request judged the same.
    void take(UniqueFd connection);
    // Stops listening and ends the connections that have not reached their host yet
    // (their questions' answers, look-ups and connects are no longer waited for);
    // connections already through run on until either side closes.
    ~ProxyListener();

    uint16_t port() const { return m_port; }
    // The proxy's address with its credential, for the command's proxy variables.
    std::string url() const;

    // At most this many connections of one command at once; more are closed at once.
    static constexpr size_t CONNECTION_LIMIT = 128;
    // A connection that has not sent a whole request head by then is closed.
    static constexpr std::chrono::seconds HEAD_DEADLINE { 10 };
    // The most connections every command's proxy holds together: each holds two
    // descriptors (the command's and the host's), and together they take at most half
    // of the process's, so that with the quarter the program's own requests may hold
    // at least a quarter stays for its files, children and sessions.
    static size_t connection_budget();
    // One command's share of the budget, so that a few commands cannot take it all.
    static size_t command_share();
    // Connections open now, of every command.
    static size_t connections_open();
    // A place in the budget for a connection carried past the proxy (to one of the user's
    // loopback servers, from a command's network namespace), which holds two descriptors
    // as a proxied one does: false when none is left. A place taken is given back once.
    [[nodiscard]] static bool take_place();
    static void give_back_place();

    struct State;

private:
    explicit ProxyListener(std::shared_ptr<State>, uint16_t port);
    std::shared_ptr<State> m_state;
    uint16_t m_port = 0;
};

} // namespace zephrin::agent::sandbox
