#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace zephrin::tunnel {

// A run's shutdown signal: fires once, when a sender sends or when the last sender
// goes, whichever comes first. Listeners subscribe a callback, which runs on the
// thread that fires the signal (at once, when it has fired already); they hand the
// work to their own executor. Any thread.
class ShutdownChannel {
public:
    void subscribe(std::function<void()> listener)
    {
        {
            std::lock_guard lock(m_mutex);
            if (!m_fired) {
                m_listeners.push_back(std::move(listener));
                return;
            }
        }
        listener();
    }

    void fire()
    {
        std::vector<std::function<void()>> listeners;
        {
            std::lock_guard lock(m_mutex);
            if (m_fired)
                return;
            m_fired = true;
            listeners.swap(m_listeners);
        }
        for (auto& listener : listeners)
            listener();
    }

private:
    std::mutex m_mutex;
    bool m_fired = false;
    std::vector<std::function<void()>> m_listeners;
};

// The sending side. Shared by reference count: the channel closes, and so fires,
// when the last holder lets go.
class ShutdownSender {
public:
    ShutdownSender()
        : m_channel(std::make_shared<ShutdownChannel>())
    {
    }
    ~ShutdownSender() { m_channel->fire(); }
    ShutdownSender(ShutdownSender const&) = delete;
    ShutdownSender& operator=(ShutdownSender const&) = delete;

    void send() { m_channel->fire(); }
    std::shared_ptr<ShutdownChannel> const& channel() const { return m_channel; }

private:
    std::shared_ptr<ShutdownChannel> m_channel;
};

} // namespace zephrin::tunnel
