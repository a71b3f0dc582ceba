#pragma once

#include "base/process/process.h"
#include "records/agent_hosting.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

// The record of the local agent server: at most one server in the whole program, with
// what the interface is told about it and what decides whether a later start may reuse
// it.
namespace zephrin::agent_serve {

// One recorded server. Dropping it closes the child's handles; the process itself ends
// only through kill_child_tree (or the Child handle's own kill when it still runs).
struct SidecarState {
    process::Child child;
    std::string serve_token;
    // The folder of the start that spawned it, unchanged.
    std::string cwd;
    // Appliance address without trailing "/", NUL, organisation, NUL, profile id.
    std::string reuse_key;
    std::string profile_id;
    // The start that spawned it or last reused it.
    uint64_t start_seq { 0 };
    uint16_t port { 0 };
};

// The port, token and folder of the record, and the process id read from its child.
records::AgentServeInfo sidecar_info(SidecarState const&);

// Kills the child with its whole tree (SIGKILL) without waiting for its end; failures
// are ignored. Whoever holds the child then awaits its end, normally on the runtime
// (process::wait_for_exits), so that a server is reported gone only once it is reaped.
void kill_child_tree(process::Child&);

// Whether the child still runs, asked without waiting; a failed query counts as ended.
bool child_running(process::Child&);

// What a finished start did with its new server.
struct Recorded {
    records::AgentServeInfo info;
    // False when another server won and the new child was killed instead.
    bool kept { false };
    // The child this record killed (the new one, or the server it replaced), still to be
    // reaped by the caller.
    std::optional<process::Child> ended;
};

// What a start finds before it spawns.
struct Reuse {
    // The running server of the same key.
    std::optional<records::AgentServeInfo> running;
    // The server of another key, killed and still to be reaped before the start spawns.
    std::optional<process::Child> ended;
};

// The process-wide lock and the optional record. The lock is held only while the record
// is read or changed, including the kill of a child, never across a spawn, a wait for
// readiness or a child's end: a killed child leaves the record at once and goes back to
// the caller, who awaits its end. Any thread.
class SidecarRegistry {
public:
    static SidecarRegistry& process();

    // The sequence number of a start that passed validation.
    uint64_t next_start_seq() { return m_start_seq.fetch_add(1); }

    // A running server of the same key is reused (its start_seq raised to `seq`); any
    // other recorded server is killed and the record emptied.
    [[nodiscard]] Reuse reuse_or_clear(std::string const& reuse_key, uint64_t seq);

    // Records a start's new server unless a running one of the same key, or one of a
    // later start, is recorded: then the new child is killed and that server reported.
    // After the shutdown kill nothing is recorded any more: the new child is killed and
    // a failure returned.
    [[nodiscard]] ErrorOr<Recorded> record(SidecarState);

    // Kills the recorded server when `profile_id` is absent or names its profile and
    // removes its record; the killed child, still to be reaped, when it did.
    [[nodiscard]] std::optional<process::Child> stop(std::optional<std::string> const& profile_id);

    // The running server; an ended one is forgotten.
    std::optional<records::AgentServeInfo> running();

    // A start's child between its spawn and its record, so a shutdown that comes in the
    // middle of a start still ends it.
    void track(pid_t);
    void untrack(pid_t);

    // The shutdown: kills the recorded server and every tracked child, and refuses
    // records from then on, so no server outlives the program. The recorded child's
    // handle is dropped after the lock, which reaps the killed process: a short wait of
    // the exit's own blocking step, never of a command.
    void kill_all();

    // Takes records again after kill_all: for tests that run several shutdowns in one
    // process.
    void reopen();

private:
    std::mutex m_mutex;
    std::optional<SidecarState> m_record;
    std::set<pid_t> m_starting;
    bool m_closed { false };
    std::atomic<uint64_t> m_start_seq { 0 };
};

inline constexpr char const SHUT_DOWN_TEXT[] = "L'app si sta chiudendo.";

// Ends the local agent server, if one runs; called at shutdown and on restart.
void agent_serve_kill_sidecar();

} // namespace zephrin::agent_serve
