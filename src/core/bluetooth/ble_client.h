#pragma once

#include "base/error.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// Our Bluetooth LE client: the operations the appliance commands need, each started at
// once and completed later by the backend (BlueZ over D-Bus in the program, an
// in-process fake appliance in tests). Callers bound every operation with a limit of
// their own (ble_manager.h), so an operation that never completes only leaks its
// completion state; nothing ever blocks a thread on it.
namespace zephrin::bluetooth {

struct Done { };

// Guards the state of a completion or a stream and tells the one wait watching it of
// every change. The watcher runs with the mutex held, on the thread that made the
// change, so it only looks at the state and hands the waiter on; it never takes the
// mutex itself nor runs the waiter there.
struct Signal {
    std::mutex mutex;
    std::function<void()> watcher;

    // Under mutex.
    void changed_locked() const
    {
        if (watcher)
            watcher();
    }
};

// The completion of one client operation. Copies share the state; complete() may be
// called from any thread, at most once counts (later calls are ignored).
template<typename T> class Pending {
public:
    struct State {
        Signal signal;
        std::optional<ErrorOr<T>> result;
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
        std::lock_guard lock(m_state->signal.mutex);
        if (m_state->result)
            return;
        m_state->result = std::move(result);
        m_state->signal.changed_locked();
    }
    State& state() const { return *m_state; }

private:
    std::shared_ptr<State> m_state;
};

// One notification: the characteristic's UUID (lower-case hyphenated text) and the
// value's bytes.
struct Notification {
    std::string uuid;
    std::string value;
};

// The device's stream of notifications for every subscribed characteristic. The
// backend pushes from its own thread; one task takes. Ends when the link goes.
class NotificationStream {
public:
    void push(Notification notification)
    {
        std::lock_guard lock(m_signal.mutex);
        if (m_ended)
            return;
        m_items.push_back(std::move(notification));
        m_signal.changed_locked();
    }
    void end()
    {
        std::lock_guard lock(m_signal.mutex);
        m_ended = true;
        m_signal.changed_locked();
    }
    // Under signal().mutex.
    bool has_item_locked() const { return !m_items.empty(); }
    bool ended_locked() const { return m_ended && m_items.empty(); }
    Notification pop_locked()
    {
        auto item = std::move(m_items.front());
        m_items.pop_front();
        return item;
    }
    Signal& signal() { return m_signal; }

private:
    Signal m_signal;
    std::deque<Notification> m_items;
    bool m_ended = false;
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
