#include "core/bluetooth/ble_commands.h"

#include "base/json_record.h"
#include "bridge/arguments.h"
#include "bridge/dispatcher.h"
#include "core/bluetooth/ble_manager.h"
#include "core/bluetooth/ble_queue.h"
#include "core/bluetooth/bluez_client.h"
#include "records/proxy.h"
#include "shell/app.h"
#include "shell/serve.h"

namespace zephrin::bluetooth {

namespace {
    // Made by the first Bluetooth command and kept for the life of the process: the
    // link outlives every call. Static initialisation is safe against concurrent first use.
    BleManager& shared_manager(shell::App& app)
    {
        static auto* manager = new BleManager(BleContext { &app.clock(), bluez_client_factory(), {}, {}, {}, {} });
        return *manager;
    }

    using Work = BleQueue::Work;

    BleQueue& queue(shell::App& app)
    {
        if (auto existing = app.state<BleQueue>())
            return *existing;
        (void)app.manage(std::make_shared<BleQueue>(app.runtime(), shared_manager(app)));
        return *app.state<BleQueue>();
    }

    template<typename T> bridge::CommandResult as_json(ErrorOr<T> result)
    {
        if (!result)
            return std::unexpected(std::move(result.error()));
        return json::to_ordered_value(*result);
    }

    bridge::CommandResult as_null(ErrorOr<void> result)
    {
        if (!result)
            return std::unexpected(std::move(result.error()));
        return OrderedJson(nullptr);
    }

    template<typename T> T record_argument(bridge::Arguments& arguments, std::string_view key)
    {
        // The dispatcher has read the record once already, so it reads here too.
        return MUST(json::read_value<T>(arguments.json(key)));
    }

    // The body of a command: its work queued, the call answered later.
    template<Work (*Make)(bridge::Arguments&)> bridge::CommandResult queued(bridge::Arguments& arguments)
    {
        auto work = Make(arguments);
        queue(arguments.app()).run(arguments.take_responder(), std::move(work));
        return bridge::ANSWERED_LATER;
    }

    template<Work (*Make)(bridge::Arguments&)> void bind(bridge::Dispatcher& dispatcher, std::string_view name)
    {
        MUST(dispatcher.bind(name, queued<Make>));
    }

    Work initialize(bridge::Arguments&)
    {
        return [](BleManager& manager) { return as_null(manager.initialize()); };
    }
    Work connect(bridge::Arguments& arguments)
    {
        return [device = arguments.text("deviceId")](BleManager& manager) { return as_null(manager.connect(device)); };
    }
    Work disconnect(bridge::Arguments&)
    {
        return [](BleManager& manager) -> bridge::CommandResult {
            manager.disconnect();
            return OrderedJson(nullptr);
        };
    }
    Work verify_connection(bridge::Arguments&)
    {
        return [](BleManager& manager) -> bridge::CommandResult { return OrderedJson(manager.verify_connection()); };
    }
    // The scan waits out its phases on timers, so it holds no thread for its length.
    bridge::CommandResult scan(bridge::Arguments& arguments)
    {
        queue(arguments.app())
            .run_in_steps(arguments.take_responder(), scan_in_steps(arguments.unsigned_integer("durationMs")));
        return bridge::ANSWERED_LATER;
    }
    Work list_wifi_networks(bridge::Arguments&)
    {
        return [](BleManager& manager) { return as_json(manager.list_wifi_networks()); };
    }
    Work send_wifi_credentials(bridge::Arguments& arguments)
    {
        return [credentials = record_argument<records::WifiCredentials>(arguments, "credentials")](
                   BleManager& manager) { return as_json(manager.send_wifi_credentials(credentials)); };
    }
    Work change_wifi_network(bridge::Arguments& arguments)
    {
        return [request = record_argument<records::ChangeWifiRequest>(arguments, "request")](
                   BleManager& manager) { return as_json(manager.change_wifi_network(request)); };
    }
    Work get_ip_address(bridge::Arguments&)
    {
        return [](BleManager& manager) { return as_json(manager.get_ip_address()); };
    }
    Work get_network_info(bridge::Arguments&)
    {
        return [](BleManager& manager) { return as_json(manager.get_network_info()); };
    }
    Work configure_static_ip(bridge::Arguments& arguments)
    {
        return [config = record_argument<records::StaticIPConfig>(arguments, "config")](
                   BleManager& manager) { return as_json(manager.configure_static_ip(config)); };
    }
    Work configure_dhcp(bridge::Arguments& arguments)
    {
        return [network_interface = arguments.optional_text("networkInterface")](
                   BleManager& manager) { return as_json(manager.configure_dhcp(network_interface)); };
    }
    Work get_ip_configuration(bridge::Arguments&)
    {
        return [](BleManager& manager) { return as_json(manager.get_ip_configuration()); };
    }
    Work read_device_name(bridge::Arguments&)
    {
        return [](BleManager& manager) { return as_json(manager.read_device_name()); };
    }
    Work write_device_name(bridge::Arguments& arguments)
    {
        return
            [name = arguments.text("name")](BleManager& manager) { return as_null(manager.write_device_name(name)); };
    }
    Work get_hostname(bridge::Arguments&)
    {
        return [](BleManager& manager) { return as_json(manager.get_hostname()); };
    }
    Work set_hostname(bridge::Arguments& arguments)
    {
        return [hostname = arguments.text("hostname")](
                   BleManager& manager) { return as_json(manager.set_hostname(hostname)); };
    }
}

void bind_ble_commands(bridge::Dispatcher& dispatcher)
{
    bind<initialize>(dispatcher, "ble_initialize");
    bind<connect>(dispatcher, "ble_connect");
    bind<disconnect>(dispatcher, "ble_disconnect");
    bind<verify_connection>(dispatcher, "ble_verify_connection");
    MUST(dispatcher.bind("ble_scan", scan));
    bind<list_wifi_networks>(dispatcher, "ble_list_wifi_networks");
    bind<send_wifi_credentials>(dispatcher, "ble_send_wifi_credentials");
    bind<change_wifi_network>(dispatcher, "ble_change_wifi_network");
    bind<get_ip_address>(dispatcher, "ble_get_ip_address");
    bind<get_network_info>(dispatcher, "ble_get_network_info");
    bind<configure_static_ip>(dispatcher, "ble_configure_static_ip");
    bind<configure_dhcp>(dispatcher, "ble_configure_dhcp");
    bind<get_ip_configuration>(dispatcher, "ble_get_ip_configuration");
    bind<read_device_name>(dispatcher, "ble_read_device_name");
    bind<write_device_name>(dispatcher, "ble_write_device_name");
    bind<get_hostname>(dispatcher, "ble_get_hostname");
    bind<set_hostname>(dispatcher, "ble_set_hostname");
}

} // namespace zephrin::bluetooth
