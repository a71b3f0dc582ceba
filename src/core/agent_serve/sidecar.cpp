#include "core/agent_serve/sidecar.h"

#include <csignal>
#include <sys/types.h>

namespace zephrin::agent_serve {

records::AgentServeInfo sidecar_info(SidecarState const& state)
{
    return { state.port, state.serve_token, state.cwd, static_cast<uint32_t>(state.child.pid()) };
}

void kill_and_reap_child(process::Child& child)
{
    if (!child.running())
        return;
    process::kill_process_tree(child);
    (void)child.wait();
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

std::optional<records::AgentServeInfo> SidecarRegistry::reuse_or_clear(std::string const& reuse_key, uint64_t seq)
{
    std::lock_guard lock(m_mutex);
    if (!m_record)
        return std::nullopt;
    if (child_running(m_record->child) && m_record->reuse_key == reuse_key) {
        m_record->start_seq = seq;
        return sidecar_info(*m_record);
    }
    kill_and_reap_child(m_record->child);
    m_record.reset();
    return std::nullopt;
}

ErrorOr<Recorded> SidecarRegistry::record(SidecarState state)
{
    std::lock_guard lock(m_mutex);
    m_starting.erase(state.child.pid());
    if (m_closed) {
        kill_and_reap_child(state.child);
        return make_error(SHUT_DOWN_TEXT);
    }
    if (m_record && child_running(m_record->child)
        && (m_record->reuse_key == state.reuse_key || m_record->start_seq > state.start_seq)) {
        kill_and_reap_child(state.child);
        return Recorded { sidecar_info(*m_record), false };
    }
    if (m_record) {
        kill_and_reap_child(m_record->child);
        m_record.reset();
    }
    m_record = std::move(state);
    return Recorded { sidecar_info(*m_record), true };
}

bool SidecarRegistry::stop(std::optional<std::string> const& profile_id)
{
    std::lock_guard lock(m_mutex);
    if (!m_record)
        return false;
    if (profile_id && *profile_id != m_record->profile_id)
        return false;
    kill_and_reap_child(m_record->child);
    m_record.reset();
    return true;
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
    std::lock_guard lock(m_mutex);
    m_closed = true;
    // The starting children belong to their starts, which reap them; each leads its own
    // process group, so the signal reaches what it started too.
    for (pid_t pid : m_starting)
        ::kill(-pid, SIGKILL);
    if (m_record) {
        kill_and_reap_child(m_record->child);
        m_record.reset();
    }
}

void SidecarRegistry::reopen()
{
    std::lock_guard lock(m_mutex);
    m_closed = false;
}

void agent_serve_kill_sidecar() { SidecarRegistry::process().kill_all(); }

} // namespace zephrin::agent_serve
