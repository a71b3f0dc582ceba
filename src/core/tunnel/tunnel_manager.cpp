/*
 * Holds the tunnel state that outlives a single run: the stored configuration, the status, the
 * running tunnel's shutdown sender and the memory of each far end. Configurations and statuses
 * leave as copies, so a caller never reads them outside the lock. A sender is taken out under its
 * lock but signalled or dropped after it.
 */
#include "core/tunnel/tunnel_manager.h"

#include "core/tunnel/shutdown_signal.h"
#include "core/tunnel/tunnel_crypto.h"

namespace zephrin::tunnel {

TunnelManager::TunnelManager()
    : m_status(std::make_shared<StatusCell>())
{
}

TunnelManager::~TunnelManager() = default;

namespace {

    // The private key text of a configuration that is dropped does not linger in freed memory.
    void wipe_private_key(std::optional<records::TunnelConfig>& config)
    {
        if (config)
            wipe_bytes(config->private_key.data(), config->private_key.size());
    }

} // namespace

void TunnelManager::configure(records::TunnelConfig config)
{
    std::unique_lock lock(m_config_lock);
    // Wiped before the assignment, which may free or reuse the old text's buffer.
    wipe_private_key(m_config);
    m_config = std::move(config);
}

void TunnelManager::restore(records::TunnelConfig const& replaced, std::optional<records::TunnelConfig> previous)
{
    std::unique_lock lock(m_config_lock);
    // Compares whole records: if A replaced P and another caller then stored B, restore(A, P)
    // finds B and leaves it.
    if (m_config == replaced) {
        wipe_private_key(m_config);
        m_config = std::move(previous);
    }
}

std::optional<records::TunnelConfig> TunnelManager::config_snapshot() const
{
    std::shared_lock lock(m_config_lock);
    return m_config;
}

void TunnelManager::replace_shutdown_sender(std::shared_ptr<ShutdownSender> sender)
{
    std::shared_ptr<ShutdownSender> previous;
    {
        std::lock_guard lock(m_shutdown_lock);
        previous = std::exchange(m_shutdown_tx, std::move(sender));
    }
    // Dropped outside the lock: when it was the last holder, its run's listeners run now.
}

std::shared_ptr<PeerMemory> TunnelManager::peer_memory(std::string const& key_pair)
{
    std::lock_guard lock(m_peers_lock);
    // A new pair gets a null entry here, filled just below; later calls return that same object.
    auto& memory = m_peers[key_pair];
    if (!memory)
        memory = std::make_shared<PeerMemory>();
    return memory;
}

void TunnelManager::stop()
{
    std::shared_ptr<ShutdownSender> sender;
    {
        std::lock_guard lock(m_shutdown_lock);
        sender = std::move(m_shutdown_tx);
        m_shutdown_tx = nullptr;
    }
    if (sender)
        sender->send();
    // Released before the status lock is taken, so listeners set off by the drop do not run under
    // it.
    sender.reset();
    std::unique_lock lock(m_status->lock);
    m_status->status.is_running = false;
    m_status->status.local_proxy_addr.reset();
    m_status->status.connected_since.reset();
}

records::TunnelStatus TunnelManager::status() const
{
    std::shared_lock lock(m_status->lock);
    return m_status->status;
}

} // namespace zephrin::tunnel
