#pragma once

// An in-process Bluetooth LE client whose one adapter holds fake devices, the
// appliance among them. Every operation completes at once, after a delay of the
// manual clock, with a failure text, or never, as the test sets it; writes are
// recorded and may trigger notifications. Single-threaded: the manager under test
// runs on the test's thread, which turns its runtime and moves the manual clock (see
// BleFixture).

#include "base/async/clock.h"
#include "base/async/runtime.h"
#include "base/async/task.h"
#include "core/bluetooth/ble_client.h"
#include "core/bluetooth/ble_manager.h"

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zephrin::bluetooth::testing {

// How one operation ends.
struct Reaction {
    std::optional<std::string> failure;
    std::chrono::milliseconds delay { 0 };
    bool hang = false;

    static Reaction ok() { return {}; }
    static Reaction fail(std::string text, std::chrono::milliseconds after = {}) { return { std::move(text), after }; }
    static Reaction after(std::chrono::milliseconds delay) { return { std::nullopt, delay }; }
    static Reaction never() { return { std::nullopt, {}, true }; }
};

inline std::string uuid_of(char last) { return std::string("ffffffff-ffff-ffff-ffff-fffffffffff") + last; }
inline std::string const SERVICE = uuid_of('0');

class Scheduler {
public:
    explicit Scheduler(Clock& clock)
        : m_clock(clock)
    {
    }
    void later(std::chrono::milliseconds delay, std::function<void()> task)
    {
        if (delay.count() == 0) {
            task();
            return;
        }
        m_timers.push_back(m_clock.start_timer(delay, std::move(task)));
    }
    template<typename T> Pending<T> settle(Reaction const& reaction, std::function<T()> value)
    {
        Pending<T> pending;
        if (reaction.hang)
            return pending;
        later(reaction.delay, [pending, reaction, value] {
            if (reaction.failure)
                pending.complete(std::unexpected(Error::from(*reaction.failure)));
            else
                pending.complete(value());
        });
        return pending;
    }
    Clock& clock() { return m_clock; }

private:
    Clock& m_clock;
    std::vector<std::unique_ptr<Timer>> m_timers;
};

struct Write {
    std::string uuid;
    std::string value;
};

class FakeDevice final : public Device {
public:
    FakeDevice(Scheduler& scheduler, std::string address)
        : m_scheduler(scheduler)
        , m_address(std::move(address))
    {
    }

    // Advertised properties; nothing means the device has none.
    std::optional<DeviceProperties> advertised = DeviceProperties {};
    Reaction properties_reaction;
    // One reaction per connection attempt, in order; success once they run out.
    std::deque<Reaction> connect_reactions;
    Reaction disconnect_reaction;
    Reaction discover_reaction;
    Reaction subscribe_reaction;
    Reaction write_reaction;
    Reaction read_reaction;
    bool link_up = false;
    std::vector<ServiceRecord> offered;
    std::map<std::string, std::string> values;
    // Called for every write that succeeds; usually answers with notify().
    std::function<void(FakeDevice&, Write const&)> on_write;

    std::vector<Clock::TimePoint> connect_times;
    int disconnects = 0;
    int subscribes = 0;
    int unsubscribes = 0;
    std::vector<Write> writes;

    // The provisioning service with the given characteristics (last hex digit each).
    void offer_provisioning(std::string const& lasts = "13456789")
    {
        ServiceRecord service { SERVICE, {} };
        for (char last : lasts)
            service.characteristics.push_back({ uuid_of(last), SERVICE, { "read", "write", "notify" }, {}, {} });
        offered = { service };
    }

    // A notification of `uuid` after `delay`, to every open stream.
    void notify(std::string const& uuid, std::string value, std::chrono::milliseconds delay = {})
    {
        m_scheduler.later(delay, [this, uuid, value] {
            for (auto& stream : m_streams)
                stream->push({ uuid, value });
        });
    }
    void end_streams()
    {
        for (auto& stream : m_streams)
            stream->end();
    }
    std::vector<std::string> writes_to(std::string const& uuid) const
    {
        std::vector<std::string> found;
        for (auto const& write : writes) {
            if (write.uuid == uuid)
                found.push_back(write.value);
        }
        return found;
    }

    std::string address() const override { return m_address; }
    Pending<std::optional<DeviceProperties>> properties() override
    {
        auto advertised_now = advertised;
        return m_scheduler.settle<std::optional<DeviceProperties>>(
            properties_reaction, [advertised_now] { return advertised_now; });
    }
    Pending<Done> connect() override
    {
        connect_times.push_back(m_scheduler.clock().now());
        Reaction reaction;
        if (!connect_reactions.empty()) {
            reaction = connect_reactions.front();
            connect_reactions.pop_front();
        }
        return m_scheduler.settle<Done>(reaction, [this] {
            link_up = true;
            return Done {};
        });
    }
    Pending<Done> disconnect() override
    {
        ++disconnects;
        return m_scheduler.settle<Done>(disconnect_reaction, [this] {
            link_up = false;
            return Done {};
        });
    }
    Pending<bool> is_connected() override { return Pending<bool>::ready(link_up); }
    Pending<Done> discover_services() override
    {
        return m_scheduler.settle<Done>(discover_reaction, [] { return Done {}; });
    }
    std::vector<ServiceRecord> services() override { return offered; }
    Pending<Done> subscribe(CharacteristicRecord const&) override
    {
        ++subscribes;
        return m_scheduler.settle<Done>(subscribe_reaction, [] { return Done {}; });
    }
    Pending<Done> unsubscribe(CharacteristicRecord const&) override
    {
        ++unsubscribes;
        return Pending<Done>::ready(Done {});
    }
    Pending<std::shared_ptr<NotificationStream>> notifications() override
    {
        auto stream = std::make_shared<NotificationStream>();
        m_streams.push_back(stream);
        return Pending<std::shared_ptr<NotificationStream>>::ready(stream);
    }
    Pending<std::string> read(CharacteristicRecord const& characteristic) override
    {
        auto value = values[characteristic.uuid];
        return m_scheduler.settle<std::string>(read_reaction, [value] { return value; });
    }
    Pending<Done> write(CharacteristicRecord const& characteristic, std::string value) override
    {
        Write write { characteristic.uuid, std::move(value) };
        return m_scheduler.settle<Done>(write_reaction, [this, write] {
            writes.push_back(write);
            if (on_write)
                on_write(*this, write);
            return Done {};
        });
    }

private:
    Scheduler& m_scheduler;
    std::string m_address;
    std::vector<std::shared_ptr<NotificationStream>> m_streams;
};

class FakeAdapter final : public Adapter {
public:
    explicit FakeAdapter(Scheduler& scheduler)
        : m_scheduler(scheduler)
    {
    }
    std::vector<std::shared_ptr<FakeDevice>> known;
    Reaction devices_reaction;
    std::vector<std::vector<std::string>> scans;
    int stops = 0;
    // Devices that become known only once an unfiltered scan has run.
    std::vector<std::shared_ptr<FakeDevice>> found_by_open_scan;

    Pending<std::vector<std::shared_ptr<Device>>> devices() override
    {
        return m_scheduler.settle<std::vector<std::shared_ptr<Device>>>(
            devices_reaction, [this] { return std::vector<std::shared_ptr<Device>>(known.begin(), known.end()); });
    }
    Pending<Done> start_scan(std::vector<std::string> filter) override
    {
        if (filter.empty())
            known.insert(known.end(), found_by_open_scan.begin(), found_by_open_scan.end());
        scans.push_back(std::move(filter));
        return Pending<Done>::ready(Done {});
    }
    Pending<Done> stop_scan() override
    {
        ++stops;
        return Pending<Done>::ready(Done {});
    }

private:
    Scheduler& m_scheduler;
};

class FakeClient final : public Client {
public:
    explicit FakeClient(Scheduler& scheduler)
        : m_scheduler(scheduler)
    {
    }
    std::vector<std::shared_ptr<FakeAdapter>> adapters_present;
    Reaction adapters_reaction;

    Pending<std::vector<std::shared_ptr<Adapter>>> adapters() override
    {
        return m_scheduler.settle<std::vector<std::shared_ptr<Adapter>>>(adapters_reaction,
            [this] { return std::vector<std::shared_ptr<Adapter>>(adapters_present.begin(), adapters_present.end()); });
    }

private:
    Scheduler& m_scheduler;
};

struct LogLine {
    LogLevel level;
    std::string text;
    bool operator==(LogLine const&) const = default;
};

// A manager over one fake adapter holding one appliance at 0A:1B:2C:3D:4E:5F, waiting
// on a runtime the test turns itself: run() turns it until the command has ended and
// moves the manual clock whenever nothing else can happen, so a test runs in no real
// time and `now()` tells how much virtual time a command took.
struct BleFixture {
    Runtime runtime { RuntimeOptions { .blocking_threads = 1, .network_threads = 1, .driver = Driver::Caller } };
    ManualClock clock;
    Scheduler scheduler { clock };
    std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>(scheduler);
    std::shared_ptr<FakeAdapter> adapter = std::make_shared<FakeAdapter>(scheduler);
    std::shared_ptr<FakeDevice> appliance = std::make_shared<FakeDevice>(scheduler, "0a:1b:2c:3d:4e:5f");
    std::vector<LogLine> log;
    Clock::TimePoint start = clock.now();
    BleManager manager { BleContext {
        &clock,
        [this] { return Pending<std::shared_ptr<Client>>::ready(client); },
        [this](LogLevel level, std::string_view text) {
            log.push_back({ level, std::string(text) });
        },
        [] { return true; },
    } };

    BleFixture()
    {
        client->adapters_present = { adapter };
        adapter->known = { appliance };
        appliance->advertised = DeviceProperties { std::nullopt, -60, { SERVICE } };
        appliance->offer_provisioning();
    }

    template<typename T> T run(Task<T> task) { return run_to_end(runtime, clock, std::move(task)); }

    std::chrono::milliseconds elapsed() const
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start);
    }
    void restart_stopwatch() { start = clock.now(); }

    // Initialised and connected, with the log and stopwatch cleared.
    void connect()
    {
        (void)run(manager.initialize());
        (void)run(manager.connect("0A:1B:2C:3D:4E:5F"));
        log.clear();
        appliance->writes.clear();
        restart_stopwatch();
    }

    // Answers every write on `uuid` with the replies in order, one each, after `delay`.
    void answer(std::string const& uuid, std::vector<std::string> replies,
        std::chrono::milliseconds delay = std::chrono::milliseconds(50))
    {
        auto queue = std::make_shared<std::deque<std::string>>(replies.begin(), replies.end());
        appliance->on_write = [uuid, queue, delay](FakeDevice& device, Write const& write) {
            if (write.uuid != uuid || queue->empty())
                return;
            device.notify(uuid, queue->front(), delay);
            queue->pop_front();
        };
    }

    std::vector<std::string> lines(LogLevel level) const
    {
        std::vector<std::string> found;
        for (auto const& line : log) {
            if (line.level == level)
                found.push_back(line.text);
        }
        return found;
    }
};

} // namespace zephrin::bluetooth::testing
