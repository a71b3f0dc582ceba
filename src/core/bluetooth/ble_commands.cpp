#include "core/bluetooth/ble_commands.h"

#include "base/json_record.h"
#include "bridge/arguments.h"
#include "bridge/dispatcher.h"
#include "core/bluetooth/ble_manager.h"
#include "core/bluetooth/bluez_client.h"
#include "records/proxy.h"
#include "shell/app.h"

namespace zephrin::bluetooth {

namespace {
    // Made by the first Bluetooth command and kept for the life of the process: the
    // link outlives every call. Static initialisation is safe against concurrent first use.
    BleManager& shared_manager(shell::App& app)
    {
        static auto* manager = new BleManager(BleContext { &app.clock(), bluez_client_factory(), {}, {}, {},
            [&runtime = app.runtime()] { return runtime.stopped(); } });
        return *manager;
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

    void bind(bridge::Dispatcher& dispatcher, std::string_view name, bridge::Body body)
    {
        MUST(dispatcher.bind(name, body, bridge::Dispatcher::Runs::Blocking));
    }
}

void bind_ble_commands(bridge::Dispatcher& dispatcher)
{
    bind(dispatcher, "ble_initialize",
        [](bridge::Arguments& arguments) { return as_null(shared_manager(arguments.app()).initialize()); });
    bind(dispatcher, "ble_connect", [](bridge::Arguments& arguments) {
        return as_null(shared_manager(arguments.app()).connect(arguments.text("deviceId")));
    });
    bind(dispatcher, "ble_disconnect", [](bridge::Arguments& arguments) -> bridge::CommandResult {
        shared_manager(arguments.app()).disconnect();
        return OrderedJson(nullptr);
    });
    bind(dispatcher, "ble_verify_connection", [](bridge::Arguments& arguments) -> bridge::CommandResult {
        return OrderedJson(shared_manager(arguments.app()).verify_connection());
    });
    bind(dispatcher, "ble_scan", [](bridge::Arguments& arguments) {
        return as_json(shared_manager(arguments.app()).scan(arguments.unsigned_integer("durationMs")));
    });
    bind(dispatcher, "ble_list_wifi_networks",
        [](bridge::Arguments& arguments) { return as_json(shared_manager(arguments.app()).list_wifi_networks()); });
    bind(dispatcher, "ble_send_wifi_credentials", [](bridge::Arguments& arguments) {
        auto credentials = record_argument<records::WifiCredentials>(arguments, "credentials");
        return as_json(shared_manager(arguments.app()).send_wifi_credentials(credentials));
    });
    bind(dispatcher, "ble_change_wifi_network", [](bridge::Arguments& arguments) {
        auto request = record_argument<records::ChangeWifiRequest>(arguments, "request");
        return as_json(shared_manager(arguments.app()).change_wifi_network(request));
    });
    bind(dispatcher, "ble_get_ip_address",
        [](bridge::Arguments& arguments) { return as_json(shared_manager(arguments.app()).get_ip_address()); });
    bind(dispatcher, "ble_get_network_info",
        [](bridge::Arguments& arguments) { return as_json(shared_manager(arguments.app()).get_network_info()); });
    bind(dispatcher, "ble_configure_static_ip", [](bridge::Arguments& arguments) {
        auto config = record_argument<records::StaticIPConfig>(arguments, "config");
        return as_json(shared_manager(arguments.app()).configure_static_ip(config));
    });
    bind(dispatcher, "ble_configure_dhcp", [](bridge::Arguments& arguments) {
        return as_json(shared_manager(arguments.app()).configure_dhcp(arguments.optional_text("networkInterface")));
    });
    bind(dispatcher, "ble_get_ip_configuration",
        [](bridge::Arguments& arguments) { return as_json(shared_manager(arguments.app()).get_ip_configuration()); });
    bind(dispatcher, "ble_read_device_name",
        [](bridge::Arguments& arguments) { return as_json(shared_manager(arguments.app()).read_device_name()); });
    bind(dispatcher, "ble_write_device_name", [](bridge::Arguments& arguments) {
        return as_null(shared_manager(arguments.app()).write_device_name(arguments.text("name")));
    });
    bind(dispatcher, "ble_get_hostname",
        [](bridge::Arguments& arguments) { return as_json(shared_manager(arguments.app()).get_hostname()); });
    bind(dispatcher, "ble_set_hostname", [](bridge::Arguments& arguments) {
        return as_json(shared_manager(arguments.app()).set_hostname(arguments.text("hostname")));
    });
}

} // namespace zephrin::bluetooth
