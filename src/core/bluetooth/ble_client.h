#pragma once

#include "base/error.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Our Bluetooth LE client: the operations the appliance commands need, each started at
// once and completed later by the backend (BlueZ over D-Bus in the program, an
// in-process fake appliance in tests). Callers bound every operation with a limit of
// their own (ble_manager.h), so an operation that never completes only leaks its
// completion state; nothing ever blocks a thread on it.
namespace zephrin::bluetooth {

struct Done { };

// The completion of one client operation, and a completion-style operation itself
// (base/async/task.h's completion_of): awaited, it hands its outcome to the one waiter once.
// Copies share the state; complete() may be called from any thread, at most once counts
// (later calls are ignored).
template<typename T> class Pending {
public:
    struct State {
        std::mutex mutex;
        std::optional<ErrorOr<T>> result;
        std::function<void(ErrorOr<T>)> waiter;
    };

    Pending()
        : m_state(std::make_shared<State>())
    {
    }
    static Pending ready(ErrorOr<T> result)
    {
        Pending pending;
        pending.complete(std::move(result));
        return pending;
    }
    static Pending failed(Error error) { return ready(std::unexpected(std::move(error))); }

    void complete(ErrorOr<T> result) const
    {
        std::function<void(ErrorOr<T>)> waiter;
        {
            std::lock_guard lock(m_state->mutex);
            if (m_state->result)
                return;
            m_state->result = std::move(result);
            waiter = std::exchange(m_state->waiter, nullptr);
        }
        // Outside the lock: the waiter may go on with the waiting task. The result is
        // never changed again, so it is read without the lock.
        if (waiter)
            waiter(*m_state->result);
    }

    // `done` gets the outcome once: at once when it has come, otherwise on the thread that
    // completes it. One waiter at a time; a later one replaces it.
    void operator()(std::function<void(ErrorOr<T>)> done) const
    {
        {
            std::lock_guard lock(m_state->mutex);
            if (!m_state->result) {
                m_state->waiter = std::move(done);
                return;
            }
        }
        done(*m_state->result);
    }

private:
    std::shared_ptr<State> m_state;
};

// One notification: the characteristic's UUID (lower-case hyphenated text) and the
// value's bytes.
struct Notification {
    std::string uuid;
    std::string value;
};

// Whether a stream that has ended counts as ready for its waiter.
enum class EndCounts : uint8_t {
    Yes,
    No,
};

// The device's stream of notifications for every subscribed characteristic. The
// backend pushes from its own thread; one task takes. Ends when the link goes.
class NotificationStream {
public:
    void push(Notification notification)
    {
        std::function<void()> waiter;
        {
            std::lock_guard lock(m_mutex);
            if (m_ended)
                return;
            m_items.push_back(std::move(notification));
            waiter = take_waiter_if_ready();
        }
        if (waiter)
            waiter();
    }
    void end()
    {
        std::function<void()> waiter;
        {
            std::lock_guard lock(m_mutex);
            m_ended = true;
            waiter = take_waiter_if_ready();
        }
        if (waiter)
            waiter();
    }

    // `ready` is called once, at once or later on the pushing thread, when an item waits
    // or (with EndCounts::Yes) the stream has ended. One waiter at a time;
    // stop_waiting() drops it.
    void when_ready(EndCounts ends, std::function<void()> ready)
    {
        {
            std::lock_guard lock(m_mutex);
            m_waiter = std::move(ready);
            m_end_counts = ends;
            ready = take_waiter_if_ready();
        }
        if (ready)
            ready();
    }
    void stop_waiting()
    {
        std::function<void()> dropped;
        std::lock_guard lock(m_mutex);
        dropped = std::exchange(m_waiter, nullptr);
    }

    bool has_item() const
    {
        std::lock_guard lock(m_mutex);
        return !m_items.empty();
    }
    // The next item; nothing when none waits.
    std::optional<Notification> take()
    {
        std::lock_guard lock(m_mutex);
        if (m_items.empty())
            return std::nullopt;
        auto item = std::move(m_items.front());
        m_items.pop_front();
        return item;
    }
    // Drops whatever the stream holds right now.
    void drain()
    {
        std::lock_guard lock(m_mutex);
        m_items.clear();
    }

private:
    // Under m_mutex.
    std::function<void()> take_waiter_if_ready()
    {
        bool ready = !m_items.empty() || (m_end_counts == EndCounts::Yes && m_ended);
        return ready ? std::exchange(m_waiter, nullptr) : nullptr;
    }

    mutable std::mutex m_mutex;
    std::deque<Notification> m_items;
    bool m_ended = false;
    std::function<void()> m_waiter;
    EndCounts m_end_counts = EndCounts::Yes;
};

// A characteristic as service discovery reports it. `handle` is the backend's own
// name for it (a D-Bus object path for BlueZ).
struct CharacteristicRecord {
    std::string uuid;
    std::string service_uuid;
    std::vector<std::string> flags;
    std::vector<std::string> descriptors;
    std::string handle;
};

struct ServiceRecord {
    std::string uuid;
    std::vector<CharacteristicRecord> characteristics;
};

struct DeviceProperties {
    std::optional<std::string> local_name;
    std::optional<int16_t> rssi;
    // Lower-case hyphenated texts.
    std::vector<std::string> service_uuids;
};

class Device {
public:
    virtual ~Device() = default;
    // The Bluetooth address as the client gives it ("aa:bb:..." in either case).
    virtual std::string address() const = 0;
    // Nothing when the device has no advertised properties.
    virtual Pending<std::optional<DeviceProperties>> properties() = 0;
    virtual Pending<Done> connect() = 0;
    virtual Pending<Done> disconnect() = 0;
    virtual Pending<bool> is_connected() = 0;
    virtual Pending<Done> discover_services() = 0;
    // What the last successful discovery found, in the client's order.
    virtual std::vector<ServiceRecord> services() = 0;
    virtual Pending<Done> subscribe(CharacteristicRecord const&) = 0;
    virtual Pending<Done> unsubscribe(CharacteristicRecord const&) = 0;
    virtual Pending<std::shared_ptr<NotificationStream>> notifications() = 0;
    virtual Pending<std::string> read(CharacteristicRecord const&) = 0;
    // A write with response.
    virtual Pending<Done> write(CharacteristicRecord const&, std::string value) = 0;
};

class Adapter {
public:
    virtual ~Adapter() = default;
    virtual Pending<std::vector<std::shared_ptr<Device>>> devices() = 0;
    // An empty filter scans for every device.
    virtual Pending<Done> start_scan(std::vector<std::string> service_uuids) = 0;
    virtual Pending<Done> stop_scan() = 0;
};

class Client {
public:
    virtual ~Client() = default;
    virtual Pending<std::vector<std::shared_ptr<Adapter>>> adapters() = 0;
};

// Creates the client's manager.
using ClientFactory = std::function<Pending<std::shared_ptr<Client>>()>;

} // namespace zephrin::bluetooth
