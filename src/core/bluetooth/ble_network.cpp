/*
 * Runs the appliance's network, device name and hostname commands over Bluetooth. Most of them
 * write a JSON request to a characteristic and gather the answer from its notifications; the
 * device name is read and written directly. Replies may arrive in pieces, so the loops here join
 * them, judge the joined text and stop at a deadline or size limit. A subscription opened here is
 * closed once on the way out, whatever the outcome. Failures travel up as errors, and the
 * outermost method of each command adds the lead-in naming it.
 */
#include "core/bluetooth/ble_manager.h"

#include "base/json/json_record.h"
#include "base/json/strict_json.h"
#include "base/text/unicode.h"
#include "core/bluetooth/ble_error.h"
#include "core/bluetooth/ble_wait.h"

namespace zephrin::bluetooth {

namespace {
    constexpr char const* CONNECTIONS_UUID = "ffffffff-ffff-ffff-ffff-fffffffffff6";
    constexpr char const* IP_CONFIG_UUID = "ffffffff-ffff-ffff-ffff-fffffffffff7";
    constexpr char const* DEVICE_NAME_UUID = "ffffffff-ffff-ffff-ffff-fffffffffff8";
    constexpr char const* HOSTNAME_UUID = "ffffffff-ffff-ffff-ffff-fffffffffff9";
    // In bytes. The loops below compare it after a piece is appended and after the text was tested
    // for completeness, so a reply that is complete on passing the limit is still accepted.
    constexpr size_t REPLY_CAP = 8192;
    // Looked at only before a page is requested: a page already under way when it runs out still
    // gets its own write and reply limits.
    constexpr auto PAGING_BUDGET = std::chrono::seconds(10);

    // Length of a UTF-8 sequence begun but not finished at the end of the text (0 when
    // the text ends on a character boundary).
    size_t unfinished_tail(std::string_view text)
    {
        // Steps back over continuation bytes to the last lead byte. Text ending in E2 82, two
        // bytes of a three-byte character, meets E2 at back = 2; its length 3 is more than 2, so
        // the tail is 2. With AC added, E2 is met at back = 3 and the tail is 0. Three steps are
        // enough, since a four-byte character whose lead is further back is already whole.
        for (size_t back = 1; back <= 3 && back <= text.size(); ++back) {
            auto byte = static_cast<unsigned char>(text[text.size() - back]);
            if ((byte & 0xC0) != 0x80) {
                auto length = unicode::utf8_sequence_length(byte);
                return length > back ? back : 0;
            }
        }
        return 0;
    }

    // True while later bytes could still make the text valid: a cut character at the very end is
    // forgiven, a fault before it is not.
    bool valid_but_for_tail(std::string_view text)
    {
        return unicode::is_valid_utf8(text.substr(0, text.size() - unfinished_tail(text)));
    }
}

// Tries the single full request first and falls back to paging only when that gives no text and no
// error. An error from the full request ends the command without a second attempt.
Task<ErrorOr<std::vector<NetworkConnection>>> BleManager::get_network_info()
{
    auto lead_in
        = [](Error error) { return std::unexpected(ble_errors::with_lead_in("get network info", std::move(error))); };
    info("Getting network info");
    auto full = co_await read_network_info_full();
    if (!full)
        co_return lead_in(std::move(full.error()));
    std::string text;
    if (*full) {
        text = std::move(**full);
    } else {
        info("Box lacks the full-payload protocol — using offset paging");
        auto paged = co_await read_network_info_paged();
        if (!paged)
            co_return lead_in(std::move(paged.error()));
        // A blank paged reply counts as no connections. It has to be caught before parsing, where
        // blank text would be reported as malformed.
        if (unicode::trim_white_space(*paged).empty())
            co_return std::vector<NetworkConnection> {};
        text = std::move(*paged);
    }
    auto connections = json::read_text<std::vector<NetworkConnection>>(text);
    if (!connections) {
        warn("Failed to parse network info: " + connections.error().message);
        // An unreadable list is not an empty one: the page would show "no connections"
        // for an appliance that has them.
        co_return lead_in(ble_errors::invalid_response("Malformed network info: " + connections.error().message));
    }
    info("Parsed " + std::to_string(connections->size()) + " network connections");
    co_return std::move(connections);
}

// Turns the three outcomes of collect_reply into the caller's terms: an error, the text, or an
// empty optional that sends get_network_info to paging. The subscription is closed before the
// outcome is examined, so each of the returns after it leaves none open.
Task<ErrorOr<std::optional<std::string>>> BleManager::read_network_info_full()
{
    auto subscription = CO_TRY(co_await open_subscription(CONNECTIONS_UUID));
    auto outcome = co_await collect_reply(subscription, R"({"all":true})", 15, 6, REPLY_CAP);
    co_await close_subscription(subscription);
    if (auto* error = std::get_if<Error>(&outcome))
        co_return std::unexpected(std::move(*error));
    if (auto* text = std::get_if<std::string>(&outcome))
        co_return std::optional<std::string>(std::move(*text));
    co_return std::optional<std::string> {};
}

// Asks for the text piece by piece, each request naming the byte offset reached so far. It ends at
// complete JSON, at an empty or shorter piece, when no piece comes in time, or when the budget is
// spent; the last four give whatever has been gathered, if finish accepts it.
Task<ErrorOr<std::string>> BleManager::read_network_info_paged()
{
    auto subscription = CO_TRY(co_await open_subscription(CONNECTIONS_UUID));
    auto& device = *subscription.device;
    auto const& characteristic = subscription.characteristic;
    auto& stream = *subscription.stream;
    // Pieces are recognised by characteristic alone and carry no offset that is checked, so an
    // older notification left in the stream would be taken for the first page.
    stream.drain();

    std::string reply;
    uint64_t start_offset = 0;
    uint64_t offset = start_offset;
    std::optional<uint64_t> first_piece_length;
    uint32_t pieces = 0;
    auto budget = m_context.clock->now() + PAGING_BUDGET;

    // The text so far, once every character in it is whole.
    auto finish = [&]() -> ErrorOr<std::string> {
        // No piece at all is a time-out. One empty piece is an answer, and gives an empty text.
        if (pieces == 0)
            return std::unexpected(ble_errors::timeout());
        if (!unicode::is_valid_utf8(reply))
            return std::unexpected(ble_errors::utf8("the reply ends inside a character"));
        return reply;
    };
    // Every way out of the loop sets the outcome and unsubscribes once after it.
    std::optional<ErrorOr<std::string>> outcome;
    while (!outcome) {
        if (m_context.clock->now() >= budget) {
            outcome = finish();
            break;
        }
        // The offset is sent as a JSON string, not a number: the first request is {"offset":"0"}.
        auto body = R"({"offset":")" + std::to_string(offset) + R"("})";
        // The first write may take 15 seconds, later ones 6. A failure here, time-out included,
        // discards the pieces already gathered.
        auto written = co_await timed(device.write(characteristic, body), offset == start_offset ? 15 : 6);
        if (!written) {
            outcome = std::unexpected(ble_errors::write_failed(written.error().message));
            break;
        }
        // Fixed once per page, so notifications from other characteristics are skipped without
        // extending the wait.
        auto page_wait = m_context.clock->now() + std::chrono::seconds(3);
        std::optional<Notification> piece;
        while (true) {
            auto next = co_await next_or_deadline(stream, page_wait);
            if (next.what != Awaited::Item)
                break;
            if (next.item.uuid != characteristic.uuid)
                continue;
            piece = std::move(next.item);
            break;
        }
        // Either the page's deadline passed or the stream ended; both are taken as the end of the
        // text.
        if (!piece) {
            outcome = finish();
            break;
        }
        ++pieces;
        // Pieces are cut by bytes, so a character may straddle two of them: the
        // text is judged as a whole, and only a fault before its end is an error.
        reply += piece->value;
        // Tested on the joined text, since a piece may begin with the rest of a character. Bytes
        // wrong before the tail cannot be mended by later pieces, so paging stops at once.
        if (!valid_but_for_tail(reply)) {
            outcome = std::unexpected(ble_errors::utf8("invalid utf-8 sequence in the reply"));
            break;
        }
        if (unicode::is_valid_utf8(reply)) {
            auto trimmed = unicode::trim_white_space(reply);
            // Spares a further request when the last piece is as long as the first. The closing
            // bracket is a cheap test before the full parse, and the parse is still needed:
            // [{"a":1} ends in a brace but is not complete.
            if (!trimmed.empty() && (trimmed.back() == ']' || trimmed.back() == '}') && json::parse_text(trimmed)) {
                outcome = reply;
                break;
            }
        }
        // Must come before the length is recorded: a first piece of zero bytes would otherwise set
        // the measure to 0, and no later piece could be shorter.
        if (piece->value.empty()) {
            outcome = finish();
            break;
        }
        // The first piece sets the full page size, and a shorter one marks the end. With pieces of
        // 180, 180 and 40 bytes the offsets asked for are 0, 180 and 360, and the third piece ends
        // the loop.
        if (!first_piece_length) {
            first_piece_length = piece->value.size();
        } else if (piece->value.size() < *first_piece_length) {
            outcome = finish();
            break;
        }
        if (reply.size() > REPLY_CAP) {
            outcome = std::unexpected(ble_errors::invalid_response("Chunked response too large"));
            break;
        }
        // Advances by the bytes received, not by a fixed page size, so a piece longer than the
        // first leaves no gap or overlap.
        offset += piece->value.size();
    }
    co_await close_subscription(subscription);
    co_return std::move(*outcome);
}

// Gives back the appliance's reply as text, without interpreting it; an error here means that the
// request itself failed. The interface falls back to eth0 when none is named.
Task<ErrorOr<std::string>> BleManager::configure_static_ip(records::StaticIPConfig config)
{
    info("Configuring static IP: " + config.ip);
    // Filled by position, so the values must follow the field order of IpConfigRequest: action,
    // interface, address, mask, gateway, DNS.
    IpConfigRequest body { "configure_static", config.interface.value_or("eth0"), config.ip, config.subnet_mask,
        config.gateway, config.dns };
    auto text = json::write_text(body);
    auto reply = co_await request(IP_CONFIG_UUID, std::move(text), 10);
    if (!reply)
        co_return std::unexpected(ble_errors::with_lead_in("configure static IP", std::move(reply.error())));
    info("Configure static IP response: " + *reply);
    co_return std::move(reply);
}

Task<ErrorOr<std::string>> BleManager::configure_dhcp(std::optional<std::string> network_interface)
{
    auto interface = network_interface.value_or("eth0");
    info("Configuring DHCP for interface: " + interface);
    // The four address fields stay unset, as only the action and the interface matter for this
    // request.
    IpConfigRequest body { "configure_dhcp", interface, {}, {}, {}, {} };
    auto text = json::write_text(body);
    auto reply = co_await request(IP_CONFIG_UUID, std::move(text), 10);
    if (!reply)
        co_return std::unexpected(ble_errors::with_lead_in("configure DHCP", std::move(reply.error())));
    info("Configure DHCP response: " + *reply);
    co_return std::move(reply);
}

// Only adds the lead-in, so that the body can return early from several places without repeating
// it.
Task<ErrorOr<std::vector<NetworkConfiguration>>> BleManager::get_ip_configuration()
{
    auto result = co_await get_ip_configuration_body();
    if (!result)
        co_return std::unexpected(ble_errors::with_lead_in("get IP configuration", std::move(result.error())));
    co_return std::move(result);
}

Task<ErrorOr<std::vector<NetworkConfiguration>>> BleManager::get_ip_configuration_body()
{
    info("Getting IP configuration");
    auto body = json::write_text(IpConfigRequest { "get_config", {}, {}, {}, {}, {} });
    auto subscription = CO_TRY(co_await open_subscription(IP_CONFIG_UUID));
    // An early return here leaves no subscription open, because send_request ends it itself when
    // the write fails.
    auto sent = CO_TRY(co_await send_request(subscription, body));
    (void)sent;
    auto const& characteristic = subscription.characteristic;
    // One deadline covers the whole reply, however many pieces it comes in; a new piece does not
    // extend it.
    auto deadline = m_context.clock->now() + std::chrono::seconds(10);
    std::string buffer;
    // Every way out of the loop sets the outcome and unsubscribes once after it.
    std::optional<ErrorOr<std::vector<NetworkConfiguration>>> outcome;
    while (!outcome) {
        auto next = co_await next_or_deadline(*subscription.stream, deadline);
        if (next.what == Awaited::Deadline) {
            warn("Timed out waiting for IP configuration");
            outcome = std::unexpected(ble_errors::timeout());
            break;
        }
        if (next.what == Awaited::Ended) {
            outcome = std::unexpected(ble_errors::invalid_response("Notification stream ended"));
            break;
        }
        if (next.item.uuid != characteristic.uuid)
            continue;
        buffer += next.item.value;
        // A buffer that stops inside a character is not judged yet; the next piece may complete
        // it.
        if (unicode::is_valid_utf8(buffer)) {
            // Tested before parsing, because such a text would never parse as a list and the loop
            // would wait on until the deadline.
            if (buffer.starts_with("ERROR:")) {
                outcome = std::unexpected(ble_errors::invalid_response(buffer));
                break;
            }
            // A failed parse is no error here, it only means that more pieces are needed: a list
            // cut short lacks its closing bracket.
            if (auto list = json::read_text<std::vector<NetworkConfiguration>>(buffer)) {
                info("Parsed " + std::to_string(list->size()) + " network configurations");
                outcome = std::move(list);
                break;
            }
        }
        if (buffer.size() > REPLY_CAP)
            outcome = std::unexpected(ble_errors::invalid_response("IP configuration response too large"));
    }
    co_await close_subscription(subscription);
    co_return std::move(*outcome);
}

Task<ErrorOr<std::string>> BleManager::read_device_name()
{
    info("Reading device name");
    // The inner task lets each early return lead to one place where the lead-in is added. The
    // manager comes in as a parameter, so the coroutine holds the reference itself and needs no
    // capture.
    auto result = co_await [](BleManager& self) -> Task<ErrorOr<std::string>> {
        auto device = CO_TRY(co_await self.link_check());
        auto characteristic = CO_TRY(self.find_characteristic(DEVICE_NAME_UUID));
        auto value = co_await self.timed(device->read(characteristic), 6);
        if (!value) {
            // A time-out keeps its own kind; other failures are reported as a failed read.
            if (value.error().kind == ErrorKind::Timeout)
                co_return std::unexpected(std::move(value.error()));
            co_return std::unexpected(ble_errors::read_failed(value.error().message));
        }
        if (!unicode::is_valid_utf8(*value))
            co_return std::unexpected(ble_errors::utf8("invalid utf-8 sequence in the device name"));
        self.info("Current device name: " + *value);
        co_return std::move(value);
    }(*this);
    if (!result)
        co_return std::unexpected(ble_errors::with_lead_in("read device name", std::move(result.error())));
    co_return std::move(result);
}

// The length is checked before the link, so a refused name causes no radio traffic. Sixteen
// two-byte characters make 32 bytes and are refused, although they are fewer than 30 characters.
Task<ErrorOr<void>> BleManager::write_device_name(std::string name)
{
    info("Writing device name: " + name);
    auto result = co_await [](BleManager& self, std::string wanted) -> Task<ErrorOr<void>> {
        // Counted in bytes: the appliance stores at most 30 of them.
        if (wanted.empty() || wanted.size() > 30)
            co_return std::unexpected(ble_errors::validation("Device name must be 1-30 characters"));
        auto device = CO_TRY(co_await self.link_check());
        auto characteristic = CO_TRY(self.find_characteristic(DEVICE_NAME_UUID));
        // No notification is awaited: the completed write is the whole confirmation.
        auto written = co_await self.timed(device->write(characteristic, wanted), 6);
        if (!written) {
            if (written.error().kind == ErrorKind::Timeout)
                co_return std::unexpected(std::move(written.error()));
            co_return std::unexpected(ble_errors::write_failed(written.error().message));
        }
        self.info("Device name changed successfully");
        co_return ErrorOr<void> {};
    }(*this, name);
    if (!result)
        co_return std::unexpected(ble_errors::with_lead_in("write device name", std::move(result.error())));
    co_return ErrorOr<void> {};
}

Task<ErrorOr<std::string>> BleManager::get_hostname()
{
    info("Getting hostname");
    auto body = json::write_text(HostnameRequest { "get", {} });
    auto reply = co_await request(HOSTNAME_UUID, std::move(body), 10);
    if (!reply)
        co_return std::unexpected(ble_errors::with_lead_in("get hostname", std::move(reply.error())));
    std::string hostname;
    // Accepts two forms of reply: a JSON record with the hostname, or, when that does not parse,
    // the bare text without surrounding white space.
    if (auto response = json::read_text<HostnameResponse>(*reply))
        hostname = std::move(response->hostname);
    else
        hostname = std::string(unicode::trim_white_space(*reply));
    info("Current hostname: " + hostname);
    co_return hostname;
}

Task<ErrorOr<std::string>> BleManager::set_hostname(std::string hostname)
{
    info("Setting hostname to: " + hostname);
    // Counted in bytes, and checked before anything is sent. 63 is also the longest label DNS
    // allows.
    if (hostname.empty() || hostname.size() > 63) {
        co_return std::unexpected(
            ble_errors::with_lead_in("set hostname", ble_errors::validation("Hostname must be 1-63 characters")));
    }
    auto body = json::write_text(HostnameRequest { "set", hostname });
    auto reply = co_await request(HOSTNAME_UUID, std::move(body), 10);
    if (!reply)
        co_return std::unexpected(ble_errors::with_lead_in("set hostname", std::move(reply.error())));
    info("Set hostname response: " + *reply);
    co_return std::move(reply);
}

} // namespace zephrin::bluetooth
