#include "core/agent_serve/sidecar.h"

#include <atomic>
#include <csignal>
#include <memory>
#include <sys/types.h>

namespace zephrin::agent_serve {

records::AgentServeInfo sidecar_info(SidecarState const& state)
{
    return { state.port, state.serve_token, state.cwd, static_cast<uint32_t>(state.child.pid()) };
}

void kill_child_tree(process::Child& child)
{
    if (child.running())
        process::kill_process_tree(child);
}

bool child_running(process::Child& child)
{
    if (!child.running())
        return false;
    (void)child.try_wait();
    return child.running();
}

SidecarRegistry& SidecarRegistry::process()
{
    static SidecarRegistry registry;
    return registry;
}

namespace {

    // Kills a recorded child and takes it out of its record.
    process::Child take_killed(std::optional<SidecarState>& record)
    {
        kill_child_tree(record->child);
        auto child = std::move(record->child);
        record.reset();
        return child;
    }

} // namespace

Reuse SidecarRegistry::reuse_or_clear(std::string const& reuse_key, uint64_t seq)
{
    std::lock_guard lock(m_mutex);
    if (!m_record)
        return {};
    if (child_running(m_record->child) && m_record->reuse_key == reuse_key) {
        m_record->start_seq = seq;
        return { sidecar_info(*m_record), std::nullopt };
    }
    return { std::nullopt, take_killed(m_record) };
}

ErrorOr<Recorded> SidecarRegistry::record(SidecarState state)
{
    std::lock_guard lock(m_mutex);
    m_starting.erase(state.child.pid());
    if (m_closed) {
        // The handle goes with the failure, which reaps the killed child.
        kill_child_tree(state.child);
        return make_error(SHUT_DOWN_TEXT);
    }
    if (m_record && child_running(m_record->child)
        && (m_record->reuse_key == state.reuse_key || m_record->start_seq > state.start_seq)) {
        kill_child_tree(state.child);
        return Recorded { sidecar_info(*m_record), false, std::move(state.child) };
    }
    std::optional<process::Child> replaced;
    if (m_record)
        replaced = take_killed(m_record);
    m_record = std::move(state);
    return Recorded { sidecar_info(*m_record), true, std::move(replaced) };
}

std::optional<process::Child> SidecarRegistry::stop(std::optional<std::string> const& profile_id)
{
    std::lock_guard lock(m_mutex);
    if (!m_record)
        return std::nullopt;
    if (profile_id && *profile_id != m_record->profile_id)
        return std::nullopt;
    return take_killed(m_record);
}

std::optional<records::AgentServeInfo> SidecarRegistry::running()
{
    std::lock_guard lock(m_mutex);
    if (!m_record)
        return std::nullopt;
    if (!child_running(m_record->child)) {
        m_record.reset();
        return std::nullopt;
    }
    return sidecar_info(*m_record);
}

void SidecarRegistry::track(pid_t pid)
{
    std::lock_guard lock(m_mutex);
    m_starting.insert(pid);
    // A start that spawned after the shutdown kill must not leave its child behind.
    if (m_closed)
        ::kill(-pid, SIGKILL);
}

void SidecarRegistry::untrack(pid_t pid)
{
    std::lock_guard lock(m_mutex);
    m_starting.erase(pid);
}

void SidecarRegistry::kill_all()
{
    std::optional<process::Child> killed;
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        // The starting children belong to their starts, which reap them; each leads its
        // own process group, so the signal reaches what it started too.
        for (pid_t pid : m_starting)
            ::kill(-pid, SIGKILL);
        if (m_record)
            killed = take_killed(m_record);
    }
    // Dropped here, out of the lock: the handle reaps the process it killed.
}

void SidecarRegistry::reopen()
{
    std::lock_guard lock(m_mutex);
    m_closed = false;
}

void agent_serve_kill_sidecar() { SidecarRegistry::process().kill_all(); }

} // namespace zephrin::agent_serve
