#pragma once

#include "base/process.h"

#include <mutex>
#include <optional>
#include <string>

namespace zephrin::agent_serve {

// The record of the local agent server: the child process while one runs, and the
// texts that describe it. Guarded by one lock; any thread.
class SidecarState {
public:
    static SidecarState& instance();

    // Records a started server, replacing (and killing) one recorded before.
    void record(process::Child, std::string address);
    bool running() const;
    std::optional<int> pid() const;

    // Kills the recorded child with its process group, waits for it and clears the
    // record; nothing when no child is recorded. Failures are ignored: afterwards no
    // recorded server process is left running.
    void kill();

private:
    mutable std::mutex m_mutex;
    std::optional<process::Child> m_child;
    std::string m_address;
};

// Ends the local agent server, if one runs; called at shutdown and on restart.
void agent_serve_kill_sidecar();

} // namespace zephrin::agent_serve
