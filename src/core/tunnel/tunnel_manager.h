#pragma once

#include "base/error.h"
#include "core/tunnel/tunnel_wire.h"
#include "records/tunnel.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

namespace zephrin {
class Clock;
class Runtime;
class Sequence;
}

namespace zephrin::tunnel {

class ShutdownSender;

// The status record with its lock, shared by reference count between the manager and
// the tasks of a running tunnel. The lock is held only to read or change the record.
struct StatusCell {
    mutable std::shared_mutex lock;
    records::TunnelStatus status;
    // The run the record describes: a run ended by a newer start must not mark the
    // newer one stopped when its shutdown arrives after that start.
    uint64_t current_run = 0;
};

// What the receiving side remembers of one far end across the runs of this process
// (see PeerPrefixes). Runs of the same far end share it, and an ended run's
// connections may still receive while the next run does: the lock is held only around
// one check or one mark.
struct PeerMemory {
    std::mutex lock;
    PeerPrefixes prefixes;
};

// What a start needs from the program: the runtime its sockets and tasks run on and
// the clock of the keepalive. Tests shorten the key-exchange wait.
struct TunnelEnvironment {
    Runtime& runtime;
    Clock& clock;
    std::chrono::milliseconds key_exchange_timeout = std::chrono::seconds(10);
    std::chrono::milliseconds keepalive_interval = std::chrono::seconds(25);
    // Whether a run asks the kernel to hand runs of the far end's datagrams over
    // coalesced (UDP_GRO) where it can; without, each arrives alone.
    bool coalesced_receives = true;
};

// Managed state of the peer tunnel. The set-up hook registers it empty (no tunnel
// configuration, no running tunnel, counters at zero) before the main window exists;
// the tunnel commands look it up on the application.
//
// Four parts, each behind its own lock, and no operation holds two at once: the
// stored configuration, the status shared with the running tunnel, the sender of the
// running tunnel's shutdown signal, and what the receivers remember of each far end. Dropping that sender ends the
// run's accept loop and keepalive; connections being relayed end on their own. Any thread.
class TunnelManager {
public:
    // The type name under which the command table asks for this state.
    static constexpr char const* STATE_NAME = "TunnelManager";

    TunnelManager();
    ~TunnelManager();
    TunnelManager(TunnelManager const&) = delete;
    TunnelManager& operator=(TunnelManager const&) = delete;

    // Replaces the stored configuration; a running tunnel keeps what it started with.
    void configure(records::TunnelConfig);
    // Puts `previous` back, unless someone stored another configuration since
    // `replaced` went in; for a connect that failed after storing its own.
    void restore(records::TunnelConfig const& replaced, std::optional<records::TunnelConfig> previous);
    std::optional<records::TunnelConfig> config_snapshot() const;

    // Derives the session key, exchanges the hello with the peer, opens the local
    // proxy and starts the run. `done` gets the proxy address ("127.0.0.1:<port>") or
    // the error text for the interface on `reply_on`. The peer's hello is awaited on
    // the runtime with a timer for the key-exchange wait, so no thread is held; the
    // rest of the start never waits.
    using StartDone = std::function<void(ErrorOr<std::string>)>;
    void start(TunnelEnvironment const&, Sequence reply_on, StartDone);
    // Ends the running tunnel's accept loop and keepalive and marks it stopped.
    void stop();
    records::TunnelStatus status() const;

private:
    void replace_shutdown_sender(std::shared_ptr<ShutdownSender>);
    // The memory of the far end with this pair of public keys, made on first use.
    std::shared_ptr<PeerMemory> peer_memory(std::string const& key_pair);

    mutable std::shared_mutex m_config_lock;
    std::optional<records::TunnelConfig> m_config;
    std::shared_ptr<StatusCell> m_status;
    std::mutex m_shutdown_lock;
    std::shared_ptr<ShutdownSender> m_shutdown_tx;
    std::mutex m_peers_lock;
    std::map<std::string, std::shared_ptr<PeerMemory>> m_peers;
};

} // namespace zephrin::tunnel
