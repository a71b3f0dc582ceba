#include "core/agent_serve/sidecar.h"

#include <csignal>

namespace zephrin::agent_serve {

SidecarState& SidecarState::instance()
{
    static SidecarState state;
    return state;
}

void SidecarState::record(process::Child child, std::string address)
{
    std::optional<process::Child> previous;
    {
        std::lock_guard lock(m_mutex);
        previous = std::move(m_child);
        m_child = std::move(child);
        m_address = std::move(address);
    }
    if (previous && previous->running()) {
        previous->kill_group(SIGKILL);
        previous->wait();
    }
}

bool SidecarState::running() const
{
    std::lock_guard lock(m_mutex);
    return m_child && m_child->running();
}

std::optional<int> SidecarState::pid() const
{
    std::lock_guard lock(m_mutex);
    if (!m_child)
        return std::nullopt;
    return m_child->pid();
}

void SidecarState::kill()
{
    std::lock_guard lock(m_mutex);
    if (!m_child)
        return;
    if (m_child->running()) {
        m_child->kill_group(SIGKILL);
        m_child->wait();
    }
    m_child.reset();
    m_address.clear();
}

void agent_serve_kill_sidecar() { SidecarState::instance().kill(); }

} // namespace zephrin::agent_serve
