#include "core/bluetooth/ble_manager.h"

#include "base/json_record.h"
#include "base/strict_json.h"
#include "base/unicode.h"
#include "core/bluetooth/ble_error.h"
#include "core/bluetooth/ble_wait.h"

namespace zephrin::bluetooth {

namespace {
    constexpr char const* CONNECTIONS_UUID = "ffffffff-ffff-ffff-ffff-fffffffffff6";
    constexpr char const* IP_CONFIG_UUID = "ffffffff-ffff-ffff-ffff-fffffffffff7";
    constexpr char const* DEVICE_NAME_UUID = "ffffffff-ffff-ffff-ffff-fffffffffff8";
    constexpr char const* HOSTNAME_UUID = "ffffffff-ffff-ffff-ffff-fffffffffff9";
    constexpr size_t REPLY_CAP = 8192;
    constexpr auto PAGING_BUDGET = std::chrono::seconds(10);

    // Length of a UTF-8 sequence begun but not finished at the end of the text (0 when
    // the text ends on a character boundary).
    size_t unfinished_tail(std::string_view text)
    {
        for (size_t back = 1; back <= 3 && back <= text.size(); ++back) {
            auto byte = static_cast<unsigned char>(text[text.size() - back]);
            if ((byte & 0xC0) != 0x80) {
                auto length = unicode::utf8_sequence_length(byte);
                return length > back ? back : 0;
            }
        }
        return 0;
    }

    bool valid_but_for_tail(std::string_view text)
    {
        return unicode::is_valid_utf8(text.substr(0, text.size() - unfinished_tail(text)));
    }
}

ErrorOr<std::vector<NetworkConnection>> BleManager::get_network_info()
{
    Guard guard(m_lock);
    auto lead_in
        = [](Error error) { return std::unexpected(ble_errors::with_lead_in("get network info", std::move(error))); };
    info("Getting network info");
    auto full = read_network_info_full();
    if (!full)
        return lead_in(std::move(full.error()));
    std::string text;
    if (*full) {
        text = std::move(**full);
    } else {
        info("Box lacks the full-payload protocol — using offset paging");
        auto paged = read_network_info_paged();
        if (!paged)
            return lead_in(std::move(paged.error()));
        if (unicode::trim_white_space(*paged).empty())
            return std::vector<NetworkConnection> {};
        text = std::move(*paged);
    }
    auto connections = json::read_text<std::vector<NetworkConnection>>(text);
    if (!connections) {
        warn("Failed to parse network info: " + connections.error().message);
        // An unreadable list is not an empty one: the page would show "no connections"
        // for an appliance that has them.
        return lead_in(ble_errors::invalid_response("Malformed network info: " + connections.error().message));
    }
    info("Parsed " + std::to_string(connections->size()) + " network connections");
    return connections;
}

ErrorOr<std::optional<std::string>> BleManager::read_network_info_full()
{
    auto subscription = TRY(open_subscription(CONNECTIONS_UUID));
    auto outcome = collect_reply(
        *subscription.device, subscription.characteristic, *subscription.stream, R"({"all":true})", 15, 6, REPLY_CAP);
    close_subscription(subscription);
    if (auto* error = std::get_if<Error>(&outcome))
        return std::unexpected(std::move(*error));
    if (auto* text = std::get_if<std::string>(&outcome))
        return std::optional<std::string>(std::move(*text));
    return std::optional<std::string> {};
}

ErrorOr<std::string> BleManager::read_network_info_paged()
{
    auto subscription = TRY(open_subscription(CONNECTIONS_UUID));
    auto& device = *subscription.device;
    auto const& characteristic = subscription.characteristic;
    auto& stream = *subscription.stream;
    drain(stream);

    std::string reply;
    uint64_t start_offset = 0;
    uint64_t offset = start_offset;
    std::optional<uint64_t> first_piece_length;
    uint32_t pieces = 0;
    auto budget = m_context.clock->now() + PAGING_BUDGET;

    // The text so far, once every character in it is whole.
    auto finish = [&]() -> ErrorOr<std::string> {
        if (pieces == 0)
            return std::unexpected(ble_errors::timeout());
        if (!unicode::is_valid_utf8(reply))
            return std::unexpected(ble_errors::utf8("the reply ends inside a character"));
        return reply;
    };
    auto outcome = [&]() -> ErrorOr<std::string> {
        while (true) {
            if (m_context.clock->now() >= budget)
                return finish();
            auto body = R"({"offset":")" + std::to_string(offset) + R"("})";
            auto written = with_timeout(m_context, device.write(characteristic, body), offset == start_offset ? 15 : 6);
            if (!written)
                return std::unexpected(ble_errors::write_failed(written.error().message));
            auto page_wait = m_context.clock->now() + std::chrono::seconds(3);
            Notification piece;
            while (true) {
                auto next = next_or_deadline(m_context, stream, page_wait);
                if (next.what != Awaited::Item)
                    return finish();
                if (next.item.uuid != characteristic.uuid)
                    continue;
                piece = std::move(next.item);
                break;
            }
            ++pieces;
            // Pieces are cut by bytes, so a character may straddle two of them: the
            // text is judged as a whole, and only a fault before its end is an error.
            reply += piece.value;
            if (!valid_but_for_tail(reply))
                return std::unexpected(ble_errors::utf8("invalid utf-8 sequence in the reply"));
            if (unicode::is_valid_utf8(reply)) {
                auto trimmed = unicode::trim_white_space(reply);
                if (!trimmed.empty() && (trimmed.back() == ']' || trimmed.back() == '}') && json::parse_text(trimmed))
                    return reply;
            }
            if (piece.value.empty())
                return finish();
            if (!first_piece_length)
                first_piece_length = piece.value.size();
            else if (piece.value.size() < *first_piece_length)
                return finish();
            if (reply.size() > REPLY_CAP)
                return std::unexpected(ble_errors::invalid_response("Chunked response too large"));
            offset += piece.value.size();
        }
    }();
    close_subscription(subscription);
    return outcome;
}

ErrorOr<std::string> BleManager::configure_static_ip(records::StaticIPConfig const& config)
{
    Guard guard(m_lock);
    info("Configuring static IP: " + config.ip);
    IpConfigRequest body { "configure_static", config.interface.value_or("eth0"), config.ip, config.subnet_mask,
        config.gateway, config.dns };
    auto reply = request(IP_CONFIG_UUID, json::write_text(body), 10);
    if (!reply)
        return std::unexpected(ble_errors::with_lead_in("configure static IP", std::move(reply.error())));
    info("Configure static IP response: " + *reply);
    return reply;
}

ErrorOr<std::string> BleManager::configure_dhcp(std::optional<std::string> const& network_interface)
{
    Guard guard(m_lock);
    auto interface = network_interface.value_or("eth0");
    info("Configuring DHCP for interface: " + interface);
    IpConfigRequest body { "configure_dhcp", interface, {}, {}, {}, {} };
    auto reply = request(IP_CONFIG_UUID, json::write_text(body), 10);
    if (!reply)
        return std::unexpected(ble_errors::with_lead_in("configure DHCP", std::move(reply.error())));
    info("Configure DHCP response: " + *reply);
    return reply;
}

ErrorOr<std::vector<NetworkConfiguration>> BleManager::get_ip_configuration()
{
    Guard guard(m_lock);
    auto result = get_ip_configuration_locked();
    if (!result)
        return std::unexpected(ble_errors::with_lead_in("get IP configuration", std::move(result.error())));
    return result;
}

ErrorOr<std::vector<NetworkConfiguration>> BleManager::get_ip_configuration_locked()
{
    info("Getting IP configuration");
    auto body = json::write_text(IpConfigRequest { "get_config", {}, {}, {}, {}, {} });
    auto subscription = TRY(open_subscription(IP_CONFIG_UUID));
    TRY(send_request(subscription, body));
    auto const& characteristic = subscription.characteristic;
    auto deadline = m_context.clock->now() + std::chrono::seconds(10);
    std::string buffer;
    auto outcome = [&]() -> ErrorOr<std::vector<NetworkConfiguration>> {
        while (true) {
            auto next = next_or_deadline(m_context, *subscription.stream, deadline);
            if (next.what == Awaited::Deadline) {
                warn("Timed out waiting for IP configuration");
                return std::unexpected(ble_errors::timeout());
            }
            if (next.what == Awaited::Ended)
                return std::unexpected(ble_errors::invalid_response("Notification stream ended"));
            if (next.item.uuid != characteristic.uuid)
                continue;
            buffer += next.item.value;
            if (unicode::is_valid_utf8(buffer)) {
                if (buffer.starts_with("ERROR:"))
                    return std::unexpected(ble_errors::invalid_response(buffer));
                if (auto list = json::read_text<std::vector<NetworkConfiguration>>(buffer)) {
                    info("Parsed " + std::to_string(list->size()) + " network configurations");
                    return list;
                }
            }
            if (buffer.size() > REPLY_CAP)
                return std::unexpected(ble_errors::invalid_response("IP configuration response too large"));
        }
    }();
    close_subscription(subscription);
    return outcome;
}

ErrorOr<std::string> BleManager::read_device_name()
{
    Guard guard(m_lock);
    info("Reading device name");
    auto result = [&]() -> ErrorOr<std::string> {
        auto device = TRY(link_check());
        auto characteristic = TRY(find_characteristic(DEVICE_NAME_UUID));
        auto value = with_timeout(m_context, device->read(characteristic), 6);
        if (!value) {
            if (value.error().kind == ErrorKind::Timeout)
                return std::unexpected(std::move(value.error()));
            return std::unexpected(ble_errors::read_failed(value.error().message));
        }
        if (!unicode::is_valid_utf8(*value))
            return std::unexpected(ble_errors::utf8("invalid utf-8 sequence in the device name"));
        info("Current device name: " + *value);
        return value;
    }();
    if (!result)
        return std::unexpected(ble_errors::with_lead_in("read device name", std::move(result.error())));
    return result;
}

ErrorOr<void> BleManager::write_device_name(std::string const& name)
{
    Guard guard(m_lock);
    info("Writing device name: " + name);
    auto result = [&]() -> ErrorOr<void> {
        // Counted in bytes: the appliance stores at most 30 of them.
        if (name.empty() || name.size() > 30)
            return std::unexpected(ble_errors::validation("Device name must be 1-30 characters"));
        auto device = TRY(link_check());
        auto characteristic = TRY(find_characteristic(DEVICE_NAME_UUID));
        auto written = with_timeout(m_context, device->write(characteristic, name), 6);
        if (!written) {
            if (written.error().kind == ErrorKind::Timeout)
                return std::unexpected(std::move(written.error()));
            return std::unexpected(ble_errors::write_failed(written.error().message));
        }
        info("Device name changed successfully");
        return {};
    }();
    if (!result)
        return std::unexpected(ble_errors::with_lead_in("write device name", std::move(result.error())));
    return {};
}

ErrorOr<std::string> BleManager::get_hostname()
{
    Guard guard(m_lock);
    info("Getting hostname");
    auto reply = request(HOSTNAME_UUID, json::write_text(HostnameRequest { "get", {} }), 10);
    if (!reply)
        return std::unexpected(ble_errors::with_lead_in("get hostname", std::move(reply.error())));
    std::string hostname;
    if (auto response = json::read_text<HostnameResponse>(*reply))
        hostname = std::move(response->hostname);
    else
        hostname = std::string(unicode::trim_white_space(*reply));
    info("Current hostname: " + hostname);
    return hostname;
}

ErrorOr<std::string> BleManager::set_hostname(std::string const& hostname)
{
    Guard guard(m_lock);
    info("Setting hostname to: " + hostname);
    if (hostname.empty() || hostname.size() > 63) {
        return std::unexpected(
            ble_errors::with_lead_in("set hostname", ble_errors::validation("Hostname must be 1-63 characters")));
    }
    auto reply = request(HOSTNAME_UUID, json::write_text(HostnameRequest { "set", hostname }), 10);
    if (!reply)
        return std::unexpected(ble_errors::with_lead_in("set hostname", std::move(reply.error())));
    info("Set hostname response: " + *reply);
    return reply;
}

} // namespace zephrin::bluetooth
