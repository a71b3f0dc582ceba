/*
 * Turns the app's Bluetooth commands into queued work on one shared manager and turns each outcome
 * into JSON. At dispatch, a small factory reads the arguments and returns a closure that owns its
 * values; the queue runs that closure with the manager when its turn comes, and the waiting call
 * resumes with the result. Adapters between the two map a value to ordered JSON, success without a
 * value to null, and pass errors on unchanged. The manager is shared by the whole process, while
 * the queue is kept in the app's state.
 */
#include "core/bluetooth/ble_commands.h"

#include "base/json/json_record.h"
#include "core/bluetooth/ble_manager.h"
#include "core/bluetooth/ble_queue.h"
#include "core/bluetooth/bluez_client.h"
#include "records/proxy.h"
#include "shell/app.h"
#include "shell/arguments.h"
#include "shell/command_set.h"
#include "shell/serve.h"

namespace zephrin::bluetooth {

namespace {
    // Made by the first Bluetooth command and kept for the life of the process: the
    // link outlives every call. Static initialisation is safe against concurrent first use.
    BleManager& shared_manager(shell::App& app)
    {
        // Only the first call builds the manager, so the clock and runtime of that app serve all
        // later calls, and the clock, held by address, must outlive them. The heap object is never
        // deleted, which keeps it out of static destruction at exit. The log callback is left
        // empty, so the manager's lines go to write_ble_log_line.
        static auto* manager = new BleManager(BleContext { &app.clock(), bluez_client_factory(app.runtime()), {}, {} });
        return *manager;
    }

    using Command = BleQueue::Command;

    BleQueue& queue(shell::App& app)
    {
        if (auto existing = app.state<BleQueue>())
            return *existing;
        (void)app.manage(std::make_shared<BleQueue>(app.runtime(), shared_manager(app)));
        // Read back from the app instead of kept from the make_shared above, so the reference
        // returned is to the queue the app itself holds.
        return *app.state<BleQueue>();
    }

    // The task is taken by value so that this coroutine's frame owns it while it is suspended; a
    // reference would dangle once the closure that made it returned.
    template<typename T> Task<shell::CommandResult> as_json(Task<ErrorOr<T>> task)
    {
        auto result = co_await std::move(task);
        if (!result)
            co_return std::unexpected(std::move(result.error()));
        co_return json::to_ordered_value(*result);
    }

    // A void result has nothing to serialise, so success is answered with an explicit JSON null.
    Task<shell::CommandResult> as_null(Task<ErrorOr<void>> task)
    {
        auto result = co_await std::move(task);
        if (!result)
            co_return std::unexpected(std::move(result.error()));
        co_return OrderedJson(nullptr);
    }

    // Precondition: the argument under this key already converts to T. MUST treats a failed
    // conversion as a broken invariant, not as an error the page could receive.
    template<typename T> T record_argument(shell::Arguments& arguments, std::string_view key)
    {
        // The dispatcher has read the record once already, so it reads here too.
        return MUST(json::read_value<T>(arguments.json(key)));
    }

    // The body of a command: its task queued, the call answered from its end.
    template<Command (*Make)(shell::Arguments&)> Task<shell::CommandResult> queued(shell::Arguments& arguments)
    {
        // Arguments are read before the command joins the queue. Its turn may come much later, so
        // the closure must carry copies and no reference to the arguments.
        auto command = Make(arguments);
        auto& ble = queue(arguments.app());
        // The lambda refers to `command` and `ble` by reference; both live in this coroutine's
        // frame, which stays in place until `done` delivers the result.
        co_return co_await completion_of<shell::CommandResult>(
            [&](std::function<void(shell::CommandResult)> done) { ble.run(std::move(command), std::move(done)); });
    }

    // Make is a template argument, not a runtime value, so every command gets its own plain
    // function to register. A refused binding stops the program through MUST instead of leaving a
    // command silently absent.
    template<Command (*Make)(shell::Arguments&)> void bind(shell::CommandSet& dispatcher, std::string_view name)
    {
        MUST(dispatcher.bind(name, queued<Make>));
    }

    // Each command hands the manager's task on; the lambdas are not coroutines
    // themselves, so nothing outlives them by reference.
    Command initialize(shell::Arguments&)
    {
        return [](BleManager& manager) { return as_null(manager.initialize()); };
    }
    Command connect(shell::Arguments& arguments)
    {
        // The manager's connect takes the id by value, so its coroutine keeps its own copy and
        // does not depend on this closure after the call returns.
        return [device = arguments.text("deviceId")](BleManager& manager) { return as_null(manager.connect(device)); };
    }
    // Disconnecting yields Done, not an ErrorOr, so this command has no failure to report and
    // answers null even when the device did not confirm.
    Task<shell::CommandResult> disconnect_then_null(Task<Done> task)
    {
        (void)co_await std::move(task);
        co_return OrderedJson(nullptr);
    }
    Command disconnect(shell::Arguments&)
    {
        return [](BleManager& manager) { return disconnect_then_null(manager.disconnect()); };
    }
    // A lost link is an ordinary answer here: the page receives false, not an error.
    Task<shell::CommandResult> as_bool(Task<bool> task) { co_return OrderedJson(co_await std::move(task)); }
    Command verify_connection(shell::Arguments&)
    {
        return [](BleManager& manager) { return as_bool(manager.verify_connection()); };
    }
    Command scan(shell::Arguments& arguments)
    {
        return [duration = arguments.unsigned_integer("durationMs")](
                   BleManager& manager) { return as_json(manager.scan(duration)); };
    }
    Command list_wifi_networks(shell::Arguments&)
    {
        return [](BleManager& manager) { return as_json(manager.list_wifi_networks()); };
    }
    Command send_wifi_credentials(shell::Arguments& arguments)
    {
        // The record is converted while the closure is being built, so the queue holds a typed
        // value and no JSON has to be read when the turn comes.
        return [credentials = record_argument<records::WifiCredentials>(arguments, "credentials")](
                   BleManager& manager) { return as_json(manager.send_wifi_credentials(credentials)); };
    }
    Command change_wifi_network(shell::Arguments& arguments)
    {
        return [request = record_argument<records::ChangeWifiRequest>(arguments, "request")](
                   BleManager& manager) { return as_json(manager.change_wifi_network(request)); };
    }
    Command get_ip_address(shell::Arguments&)
    {
        return [](BleManager& manager) { return as_json(manager.get_ip_address()); };
    }
    Command get_network_info(shell::Arguments&)
    {
        return [](BleManager& manager) { return as_json(manager.get_network_info()); };
    }
    Command configure_static_ip(shell::Arguments& arguments)
    {
        return [config = record_argument<records::StaticIPConfig>(arguments, "config")](
                   BleManager& manager) { return as_json(manager.configure_static_ip(config)); };
    }
    Command configure_dhcp(shell::Arguments& arguments)
    {
        // The interface stays optional all the way: when the page leaves it out, the manager
        // receives an empty optional and not an empty string.
        return [network_interface = arguments.optional_text("networkInterface")](
                   BleManager& manager) { return as_json(manager.configure_dhcp(network_interface)); };
    }
    Command get_ip_configuration(shell::Arguments&)
    {
        return [](BleManager& manager) { return as_json(manager.get_ip_configuration()); };
    }
    Command read_device_name(shell::Arguments&)
    {
        return [](BleManager& manager) { return as_json(manager.read_device_name()); };
    }
    Command write_device_name(shell::Arguments& arguments)
    {
        return
            [name = arguments.text("name")](BleManager& manager) { return as_null(manager.write_device_name(name)); };
    }
    Command get_hostname(shell::Arguments&)
    {
        return [](BleManager& manager) { return as_json(manager.get_hostname()); };
    }
    Command set_hostname(shell::Arguments& arguments)
    {
        return [hostname = arguments.text("hostname")](
                   BleManager& manager) { return as_json(manager.set_hostname(hostname)); };
    }
}

// The strings are the names the page calls, so changing one breaks its callers. A new command
// needs a factory above and a line here; queueing and the answer come from bind.
void bind_ble_commands(shell::CommandSet& dispatcher)
{
    bind<initialize>(dispatcher, "ble_initialize");
    bind<connect>(dispatcher, "ble_connect");
    bind<disconnect>(dispatcher, "ble_disconnect");
    bind<verify_connection>(dispatcher, "ble_verify_connection");
    bind<scan>(dispatcher, "ble_scan");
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
