/*
 * Implements the Bluetooth client interfaces on BlueZ's D-Bus objects. One Bus owns the connection
 * and is shared by each client, adapter and device made from it; method calls go out
 * asynchronously and their replies complete Pending values on the event loop thread. The same
 * thread receives property changes, which become notifications, the end of a stream or the signal
 * that services are resolved. A caller discovers services first, since that teaches the Bus which
 * UUID belongs to a characteristic's path, then takes a stream and subscribes. Callbacks should
 * not block, as they hold up further replies and signals.
 */
#include "core/bluetooth/bluez_client.h"

#include "base/async/runtime.h"

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <map>
#include <mutex>

namespace zephrin::bluetooth {

namespace {
    constexpr char const* BLUEZ = "org.bluez";
    constexpr char const* OBJECT_MANAGER = "org.freedesktop.DBus.ObjectManager";
    constexpr char const* PROPERTIES = "org.freedesktop.DBus.Properties";
    constexpr char const* ADAPTER = "org.bluez.Adapter1";
    constexpr char const* DEVICE = "org.bluez.Device1";
    constexpr char const* SERVICE = "org.bluez.GattService1";
    constexpr char const* CHARACTERISTIC = "org.bluez.GattCharacteristic1";
    // Our own limits bound every call; the bus's is only a backstop for calls we gave up on.
    constexpr auto CALL_TIMEOUT = std::chrono::seconds(60);

    using Properties = std::map<std::string, sdbus::Variant>;
    using Interfaces = std::map<std::string, Properties>;
    using Objects = std::map<sdbus::ObjectPath, Interfaces>;

    // The pointer must not be null. Gives "name: message", or the name alone when the message is
    // empty.
    Error client_error(sdbus::Error const* error)
    {
        auto message = error->getMessage();
        return Error::from(message.empty() ? error->getName() : error->getName() + ": " + message);
    }

    // ASCII only and independent of the locale. UUIDs are compared as exact text elsewhere, so
    // each one read from BlueZ passes through here.
    std::string lower(std::string text)
    {
        std::ranges::transform(
            text, text.begin(), [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; });
        return text;
    }

    // A value of another type counts as missing, so get() is reached only when it can succeed and
    // does not throw on the event loop thread.
    template<typename T> std::optional<T> property(Properties const& properties, std::string const& name)
    {
        auto found = properties.find(name);
        if (found == properties.end() || !found->second.containsValueOfType<T>())
            return std::nullopt;
        return found->second.get<T>();
    }

    // The connection, its proxies and the routing of value changes to streams. Shared by
    // every object of one client; the event loop thread and callers both touch it.
    class Bus : public std::enable_shared_from_this<Bus> {
    public:
        explicit Bus(std::unique_ptr<sdbus::IConnection> connection)
            : m_connection(std::move(connection))
        {
        }

        // Call it once the Bus is owned by a shared_ptr; before that, in the constructor for
        // instance, weak_from_this() is empty and signals would be dropped.
        void start()
        {
            // The connection keeps the handler and the Bus owns the connection; a strong pointer
            // here would form a cycle and the Bus would never be freed.
            std::weak_ptr<Bus> weak = weak_from_this();
            m_connection->addMatch(
                "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.Properties',member='"
                "PropertiesChanged'",
                [weak](sdbus::Message& message) {
                    if (auto bus = weak.lock())
                        bus->on_properties_changed(message);
                },
                sdbus::floating_slot);
            m_connection->enterEventLoopAsync();
        }

        // Proxies are created on first use and never removed, so the returned reference stays
        // valid after the lock is released, for as long as the Bus lives. If creation throws, the
        // slot stays null and the next call tries again.
        sdbus::IProxy& proxy(std::string const& path)
        {
            std::lock_guard lock(m_mutex);
            auto& slot = m_proxies[path];
            if (!slot)
                slot = sdbus::createProxy(*m_connection, BLUEZ, path);
            return *slot;
        }

        // One asynchronous call; `done` runs on the event loop thread (or at once when
        // the call cannot be sent). R is the reply's one value, or Done for none.
        template<typename R, typename... Args>
        void call(std::string const& path, std::string const& interface, std::string const& method,
            std::function<void(ErrorOr<R>)> done, Args&&... args)
        {
            try {
                // proxy() takes m_mutex, so no caller may hold it here.
                auto invoker = proxy(path).callMethodAsync(method);
                // The interface must be set before the arguments, and both before uponReplyInvoke,
                // which sends the call.
                invoker.onInterface(interface).withTimeout(CALL_TIMEOUT);
                if constexpr (sizeof...(Args) > 0)
                    invoker.withArguments(std::forward<Args>(args)...);
                // The callback's parameters tell sdbus-c++ what to decode from the reply, so a
                // method without a result needs a lambda without one.
                if constexpr (std::is_same_v<R, Done>) {
                    invoker.uponReplyInvoke([done](sdbus::Error const* error) {
                        if (error)
                            done(std::unexpected(client_error(error)));
                        else
                            done(Done {});
                    });
                } else {
                    invoker.uponReplyInvoke([done](sdbus::Error const* error, R result) {
                        if (error)
                            done(std::unexpected(client_error(error)));
                        else
                            done(std::move(result));
                    });
                }
            } catch (sdbus::Error const& error) {
                done(std::unexpected(client_error(&error)));
            }
        }

        template<typename R, typename... Args>
        Pending<R> call_pending(
            std::string const& path, std::string const& interface, std::string const& method, Args&&... args)
        {
            Pending<R> pending;
            call<R>(
                path, interface, method, [pending](ErrorOr<R> result) { pending.complete(std::move(result)); },
                std::forward<Args>(args)...);
            return pending;
        }

        // One reply holds every object BlueZ exports, adapters, devices, services and
        // characteristics, keyed by path; each caller picks out its own.
        void managed_objects(std::function<void(ErrorOr<Objects>)> done)
        {
            call<Objects>("/", OBJECT_MANAGER, "GetManagedObjects", std::move(done));
        }

        void add_stream(std::string const& device_path, std::shared_ptr<NotificationStream> const& stream)
        {
            std::lock_guard lock(m_mutex);
            // The Bus does not keep streams alive. Entries whose stream is gone are swept here,
            // when the next one is added.
            std::erase_if(m_streams, [](auto const& entry) { return entry.second.expired(); });
            m_streams.emplace_back(device_path, stream);
        }

        // Change signals name only the object path; this table supplies the UUID a notification
        // needs. Values from a path not learned yet are dropped.
        void learn_characteristic(std::string const& path, std::string const& uuid)
        {
            std::lock_guard lock(m_mutex);
            m_characteristic_uuids[path] = uuid;
        }

        // Runs once, at the next change to resolved on exactly this path, then is removed. It does
        // not fire for a device that is already resolved, so the caller must check that itself.
        void on_services_resolved(std::string const& device_path, std::function<void()> then)
        {
            std::lock_guard lock(m_mutex);
            m_resolve_waiters.emplace_back(device_path, std::move(then));
        }

    private:
        void on_properties_changed(sdbus::Message& message)
        {
            std::string interface;
            Properties changed;
            std::vector<std::string> invalidated;
            try {
                message >> interface >> changed >> invalidated;
            } catch (sdbus::Error const&) {
                return;
            }
            std::string path = message.getPath();
            std::vector<std::shared_ptr<NotificationStream>> targets;
            std::vector<std::function<void()>> resolved;
            std::optional<std::string> uuid;
            {
                std::lock_guard lock(m_mutex);
                // The added slash keeps device ".../dev_1" from also claiming ".../dev_10", while
                // ".../dev_1/service1" still matches.
                auto under = [&](std::string const& device_path) {
                    return path == device_path || path.starts_with(device_path + "/");
                };
                for (auto const& [device_path, weak] : m_streams) {
                    if (auto stream = weak.lock(); stream && under(device_path))
                        targets.push_back(stream);
                }
                if (interface == CHARACTERISTIC) {
                    if (auto found = m_characteristic_uuids.find(path); found != m_characteristic_uuids.end())
                        uuid = found->second;
                }
                if (interface == DEVICE && property<bool>(changed, "ServicesResolved").value_or(false)) {
                    for (auto it = m_resolve_waiters.begin(); it != m_resolve_waiters.end();) {
                        if (it->first == path) {
                            resolved.push_back(std::move(it->second));
                            it = m_resolve_waiters.erase(it);
                        } else {
                            ++it;
                        }
                    }
                }
            }
            // These callbacks ask for the objects again and so reach proxy(), which locks m_mutex;
            // calling them under the lock would deadlock.
            for (auto& then : resolved)
                then();
            if (interface == CHARACTERISTIC && uuid) {
                // BlueZ reports a notification as a change of Value. The bytes are copied with
                // their length, so zero bytes survive.
                if (auto value = property<std::vector<uint8_t>>(changed, "Value")) {
                    for (auto& stream : targets)
                        stream->push(
                            { *uuid, std::string(reinterpret_cast<char const*>(value->data()), value->size()) });
                }
            }
            // Only an explicit false ends the streams; a signal that does not mention Connected
            // yields an empty optional, which is not equal to false.
            if (interface == DEVICE && property<bool>(changed, "Connected") == std::optional<bool>(false)) {
                for (auto& stream : targets)
                    stream->end();
            }
        }

        // Declared first and so destroyed last: the proxies below refer to it.
        std::unique_ptr<sdbus::IConnection> m_connection;
        // Guards the four containers below.
        std::mutex m_mutex;
        std::map<std::string, std::unique_ptr<sdbus::IProxy>> m_proxies;
        std::vector<std::pair<std::string, std::weak_ptr<NotificationStream>>> m_streams;
        std::map<std::string, std::string> m_characteristic_uuids;
        std::vector<std::pair<std::string, std::function<void()>>> m_resolve_waiters;
    };

    // One device object, addressed by its path. Its m_self must be set right after construction,
    // since discovery takes shared ownership through it.
    class BluezDevice final : public Device {
    public:
        BluezDevice(std::shared_ptr<Bus> bus, std::string path, std::string address)
            : m_bus(std::move(bus))
            , m_path(std::move(path))
            , m_address(std::move(address))
        {
        }

        std::string address() const override { return m_address; }

        // Ends in one of three ways: an error, an empty optional when BlueZ returns no properties,
        // or the values. A missing name or signal strength stays unset.
        Pending<std::optional<DeviceProperties>> properties() override
        {
            Pending<std::optional<DeviceProperties>> pending;
            m_bus->call<Properties>(
                m_path, PROPERTIES, "GetAll",
                [pending](ErrorOr<Properties> all) {
                    if (!all) {
                        pending.complete(std::unexpected(all.error()));
                        return;
                    }
                    if (all->empty()) {
                        pending.complete(std::optional<DeviceProperties> {});
                        return;
                    }
                    DeviceProperties properties;
                    properties.local_name = property<std::string>(*all, "Name");
                    properties.rssi = property<int16_t>(*all, "RSSI");
                    for (auto const& uuid :
                        property<std::vector<std::string>>(*all, "UUIDs").value_or(std::vector<std::string> {}))
                        properties.service_uuids.push_back(lower(uuid));
                    pending.complete(std::optional<DeviceProperties>(std::move(properties)));
                },
                std::string(DEVICE));
            return pending;
        }

        // The reply to Connect does not mean services are known; discover_services() waits for
        // those.
        Pending<Done> connect() override { return m_bus->call_pending<Done>(m_path, DEVICE, "Connect"); }
        Pending<Done> disconnect() override { return m_bus->call_pending<Done>(m_path, DEVICE, "Disconnect"); }

        // A failed call is an error, not false; false means BlueZ answered with false or with
        // something other than a bool.
        Pending<bool> is_connected() override
        {
            Pending<bool> pending;
            m_bus->call<sdbus::Variant>(
                m_path, PROPERTIES, "Get",
                [pending](ErrorOr<sdbus::Variant> value) {
                    if (!value)
                        pending.complete(std::unexpected(value.error()));
                    else
                        pending.complete(value->containsValueOfType<bool>() && value->get<bool>());
                },
                std::string(DEVICE), std::string("Connected"));
            return pending;
        }

        Pending<Done> discover_services() override
        {
            Pending<Done> pending;
            collect_services(pending, true);
            return pending;
        }

        // Returns a copy, because the event loop thread may replace the list at any time. It is
        // empty until a discovery has completed.
        std::vector<ServiceRecord> services() override
        {
            std::lock_guard lock(m_mutex);
            return m_services;
        }

        // The handle is the characteristic's object path, filled in by collect_services(). Values
        // then arrive as property changes, and a stream added later does not get the earlier ones.
        Pending<Done> subscribe(CharacteristicRecord const& characteristic) override
        {
            return m_bus->call_pending<Done>(characteristic.handle, CHARACTERISTIC, "StartNotify");
        }
        Pending<Done> unsubscribe(CharacteristicRecord const& characteristic) override
        {
            return m_bus->call_pending<Done>(characteristic.handle, CHARACTERISTIC, "StopNotify");
        }

        // Ready at once, without a bus call. The stream carries values from all the device's
        // learned characteristics, and the receiver must hold on to it because the Bus keeps only
        // a weak pointer.
        Pending<std::shared_ptr<NotificationStream>> notifications() override
        {
            auto stream = std::make_shared<NotificationStream>();
            m_bus->add_stream(m_path, stream);
            return Pending<std::shared_ptr<NotificationStream>>::ready(stream);
        }

        Pending<std::string> read(CharacteristicRecord const& characteristic) override
        {
            Pending<std::string> pending;
            try {
                auto invoker = m_bus->proxy(characteristic.handle).callMethodAsync("ReadValue");
                invoker.onInterface(CHARACTERISTIC).withTimeout(CALL_TIMEOUT).withArguments(Properties {});
                invoker.uponReplyInvoke([pending](sdbus::Error const* error, std::vector<uint8_t> value) {
                    if (error)
                        pending.complete(std::unexpected(client_error(error)));
                    else
                        pending.complete(std::string(value.begin(), value.end()));
                });
            } catch (sdbus::Error const& error) {
                pending.complete(std::unexpected(client_error(&error)));
            }
            return pending;
        }

        Pending<Done> write(CharacteristicRecord const& characteristic, std::string value) override
        {
            // "request" asks for a write with response, so Done means the device acknowledged it
            // rather than that it was merely sent.
            Properties options { { "type", sdbus::Variant(std::string("request")) } };
            return m_bus->call_pending<Done>(characteristic.handle, CHARACTERISTIC, "WriteValue",
                std::vector<uint8_t>(value.begin(), value.end()), options);
        }

    private:
        // Services are complete once BlueZ says they are resolved; until then the
        // value change of ServicesResolved is awaited.
        void collect_services(Pending<Done> pending, bool wait_if_unresolved)
        {
            // Both callbacks hold this pointer, so the device outlives the calls even when the
            // caller lets go of it.
            auto self = std::static_pointer_cast<BluezDevice>(shared_from_this_device());
            // Registered before the objects are asked for, so a resolution that lands in
            // between is not missed; whichever collection finishes first completes.
            if (wait_if_unresolved)
                m_bus->on_services_resolved(m_path, [self, pending] { self->collect_services(pending, false); });
            // For a device already resolved, this reply completes the Pending. Otherwise it
            // returns quietly and the waiter above runs the same collection again with false,
            // which registers no further waiter.
            m_bus->managed_objects([self, pending](ErrorOr<Objects> objects) {
                if (!objects) {
                    pending.complete(std::unexpected(objects.error()));
                    return;
                }
                auto device = objects->find(sdbus::ObjectPath(self->m_path));
                bool resolved = device != objects->end() && device->second.contains(DEVICE)
                    && property<bool>(device->second.at(DEVICE), "ServicesResolved").value_or(false);
                if (!resolved)
                    return;
                std::vector<ServiceRecord> services;
                // Maps a service's path to its position in the vector. A pointer would dangle when
                // the vector grows; position 1 still means the second service.
                std::map<std::string, size_t> service_index;
                for (auto const& [path, interfaces] : *objects) {
                    if (!path.starts_with(self->m_path + "/"))
                        continue;
                    if (auto found = interfaces.find(SERVICE); found != interfaces.end()) {
                        service_index[path] = services.size();
                        services.push_back({ lower(property<std::string>(found->second, "UUID").value_or("")), {} });
                    }
                }
                for (auto const& [path, interfaces] : *objects) {
                    auto found = interfaces.find(CHARACTERISTIC);
                    if (found == interfaces.end() || !path.starts_with(self->m_path + "/"))
                        continue;
                    auto service_path = property<sdbus::ObjectPath>(found->second, "Service");
                    if (!service_path || !service_index.contains(*service_path))
                        continue;
                    auto& service = services[service_index[*service_path]];
                    CharacteristicRecord record;
                    record.uuid = lower(property<std::string>(found->second, "UUID").value_or(""));
                    record.service_uuid = service.uuid;
                    record.flags = property<std::vector<std::string>>(found->second, "Flags")
                                       .value_or(std::vector<std::string> {});
                    record.handle = path;
                    // Must happen before the Pending completes, or the first notifications after
                    // subscribing would have no UUID.
                    self->m_bus->learn_characteristic(path, record.uuid);
                    service.characteristics.push_back(std::move(record));
                }
                {
                    // The list is built outside the lock and moved in whole, so services() never
                    // sees half of it.
                    std::lock_guard lock(self->m_mutex);
                    self->m_services = std::move(services);
                }
                // Comes after the store: a caller that resumes on this may read services()
                // straight away.
                pending.complete(Done {});
            });
        }

    public:
        // Weak, as a strong pointer to itself would keep the device alive for ever.
        // BluezAdapter::devices() sets it.
        std::weak_ptr<Device> m_self;

    private:
        // m_self only ever points to this same object, which is what makes the static cast in
        // collect_services() valid.
        std::shared_ptr<Device> shared_from_this_device() { return m_self.lock(); }

        std::shared_ptr<Bus> m_bus;
        std::string m_path;
        std::string m_address;
        std::mutex m_mutex;
        std::vector<ServiceRecord> m_services;
    };

    class BluezAdapter final : public Adapter {
    public:
        BluezAdapter(std::shared_ptr<Bus> bus, std::string path)
            : m_bus(std::move(bus))
            , m_path(std::move(path))
        {
        }

        Pending<std::vector<std::shared_ptr<Device>>> devices() override
        {
            Pending<std::vector<std::shared_ptr<Device>>> pending;
            // The callback captures the bus and the path rather than this, so the adapter may be
            // destroyed before the reply comes.
            auto bus = m_bus;
            auto adapter_path = m_path;
            m_bus->managed_objects([pending, bus, adapter_path](ErrorOr<Objects> objects) {
                if (!objects) {
                    pending.complete(std::unexpected(objects.error()));
                    return;
                }
                std::vector<std::shared_ptr<Device>> devices;
                for (auto const& [path, interfaces] : *objects) {
                    auto found = interfaces.find(DEVICE);
                    if (found == interfaces.end())
                        continue;
                    // The object list covers all adapters; devices belonging to another one are
                    // skipped.
                    if (property<sdbus::ObjectPath>(found->second, "Adapter").value_or(sdbus::ObjectPath())
                        != adapter_path)
                        continue;
                    auto device = std::make_shared<BluezDevice>(
                        bus, path, property<std::string>(found->second, "Address").value_or(""));
                    device->m_self = device;
                    devices.push_back(std::move(device));
                }
                pending.complete(std::move(devices));
            });
            return pending;
        }

        // Two calls in sequence: discovery starts only after BlueZ has accepted the filter, and a
        // refused filter ends the scan with its error.
        Pending<Done> start_scan(std::vector<std::string> service_uuids) override
        {
            Pending<Done> pending;
            // Sent even when empty: an empty dictionary clears the filter BlueZ kept from an
            // earlier scan, without which the unfiltered phase would still be filtered.
            Properties filter;
            if (!service_uuids.empty()) {
                filter["UUIDs"] = sdbus::Variant(service_uuids);
                filter["Transport"] = sdbus::Variant(std::string("le"));
            }
            auto bus = m_bus;
            auto path = m_path;
            m_bus->call<Done>(
                m_path, ADAPTER, "SetDiscoveryFilter",
                [pending, bus, path](ErrorOr<Done> set) {
                    if (!set) {
                        pending.complete(std::unexpected(set.error()));
                        return;
                    }
                    bus->call<Done>(path, ADAPTER, "StartDiscovery",
                        [pending](ErrorOr<Done> started) { pending.complete(std::move(started)); });
                },
                filter);
            return pending;
        }

        Pending<Done> stop_scan() override { return m_bus->call_pending<Done>(m_path, ADAPTER, "StopDiscovery"); }

    private:
        std::shared_ptr<Bus> m_bus;
        std::string m_path;
    };

    class BluezClient final : public Client {
    public:
        explicit BluezClient(std::shared_ptr<Bus> bus)
            : m_bus(std::move(bus))
        {
        }

        Pending<std::vector<std::shared_ptr<Adapter>>> adapters() override
        {
            Pending<std::vector<std::shared_ptr<Adapter>>> pending;
            auto bus = m_bus;
            m_bus->managed_objects([pending, bus](ErrorOr<Objects> objects) {
                if (!objects) {
                    pending.complete(std::unexpected(objects.error()));
                    return;
                }
                std::vector<std::shared_ptr<Adapter>> adapters;
                // The map is sorted by path, so the adapters come in that order, hci0 before hci1.
                for (auto const& [path, interfaces] : *objects) {
                    if (interfaces.contains(ADAPTER))
                        adapters.push_back(std::make_shared<BluezAdapter>(bus, path));
                }
                pending.complete(std::move(adapters));
            });
            return pending;
        }

    private:
        std::shared_ptr<Bus> m_bus;
    };
}

ClientFactory bluez_client_factory(Runtime& runtime)
{
    // One connection for the life of the process: the client is remade when an adapter
    // stops answering, the bus is not.
    auto shared = std::make_shared<std::pair<std::mutex, std::shared_ptr<Bus>>>();
    auto open = [shared]() -> ErrorOr<std::shared_ptr<Client>> {
        // Held while the connection opens, so that two jobs at once cannot open two.
        std::lock_guard lock(shared->first);
        if (!shared->second) {
            try {
                auto bus = std::make_shared<Bus>(sdbus::createSystemBusConnection());
                bus->start();
                // Stored only after start() has succeeded; after a failure the slot stays empty
                // and the next call tries again.
                shared->second = std::move(bus);
            } catch (sdbus::Error const& error) {
                return std::unexpected(client_error(&error));
            }
        }
        return std::make_shared<BluezClient>(shared->second);
    };
    // The runtime is held by reference and must outlive the factory. Opening the bus can block, so
    // it runs on a blocking job and the Pending returns at once.
    return [&runtime, open]() -> Pending<std::shared_ptr<Client>> {
        Pending<std::shared_ptr<Client>> pending;
        // Nobody waits for the job's future: the pending carries the outcome.
        (void)runtime.spawn_blocking([open, pending] { pending.complete(open()); });
        return pending;
    };
}

} // namespace zephrin::bluetooth
