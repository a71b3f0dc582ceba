/*
 * Exchanges JSON with the appliance over Bluetooth characteristics to list WiFi networks, send
 * credentials, change network and read the IP address. Listing opens a subscription, tries to get
 * the whole list in one reply and, when that protocol is missing, asks position by position over
 * the same stream before closing it. The other three commands each make one request and wrap its
 * error with a lead-in. Passwords are masked in the reply and name lines they log.
 */
#include "core/bluetooth/ble_manager.h"

#include "base/json/json_record.h"
#include "base/text/unicode.h"
#include "core/bluetooth/ble_error.h"
#include "core/bluetooth/ble_wait.h"

#include <algorithm>

namespace zephrin::bluetooth {

namespace {
    constexpr char const* CREDENTIALS_UUID = "ffffffff-ffff-ffff-ffff-fffffffffff1";
    constexpr char const* NETWORK_LIST_UUID = "ffffffff-ffff-ffff-ffff-fffffffffff3";
    constexpr char const* ADDRESS_UUID = "ffffffff-ffff-ffff-ffff-fffffffffff4";
    constexpr char const* CHANGE_NETWORK_UUID = "ffffffff-ffff-ffff-ffff-fffffffffff5";
    constexpr size_t FULL_LIST_CAP = 16384;
    constexpr size_t PAGE_REPLY_LIMIT = 2000;
    // Positions run from 0 to 19, so paging settles at most 20 of them.
    constexpr uint64_t LAST_INDEX = 19;
    constexpr auto PAGING_BUDGET = std::chrono::seconds(20);

    // Index 0 gives {"index":"0","refresh":true}; 3 gives {"index":"3","refresh":false}. The index
    // travels as a string, the flag as a boolean.
    std::string page_request(uint64_t index)
    {
        return "{\"index\":\"" + std::to_string(index) + "\",\"refresh\":" + (index == 0 ? "true" : "false") + "}";
    }

    // The text with every occurrence of the secret masked, so an appliance that echoes a
    // password never puts it into a log line.
    std::string redact(std::string text, std::optional<std::string> const& secret)
    {
        if (!secret || secret->empty())
            return text;
        // The search resumes after the eight asterisks just written; otherwise a secret made of
        // asterisks would match its own mask and never finish.
        for (size_t at = text.find(*secret); at != std::string::npos; at = text.find(*secret, at + 8))
            text.replace(at, secret->size(), "********");
        return text;
    }
}

Task<ErrorOr<std::vector<WifiNetwork>>> BleManager::list_wifi_networks()
{
    auto result = co_await fetch_wifi_networks();
    if (!result)
        co_return std::unexpected(ble_errors::with_lead_in("list WiFi networks", std::move(result.error())));
    co_return std::move(result);
}

Task<ErrorOr<std::vector<WifiNetwork>>> BleManager::fetch_wifi_networks()
{
    info("Starting WiFi network scan");
    auto subscription = CO_TRY(co_await open_subscription(NETWORK_LIST_UUID));

    // Three outcomes: an error, the list's text, or neither, which means the box does not know
    // this request and leads to paging. Each path closes the subscription once.
    auto full = co_await collect_reply(subscription, R"({"all":true,"refresh":true})", 6, 7, FULL_LIST_CAP);
    if (auto* error = std::get_if<Error>(&full)) {
        co_await close_subscription(subscription);
        co_return std::unexpected(std::move(*error));
    }
    if (auto* text = std::get_if<std::string>(&full)) {
        co_await close_subscription(subscription);
        // Text that does not parse is an error; it does not lead to paging.
        auto networks = json::read_text<std::vector<WifiNetwork>>(*text);
        if (!networks)
            co_return std::unexpected(
                ble_errors::invalid_response("Malformed network list: " + networks.error().message));
        info("Full-list protocol returned " + std::to_string(networks->size()) + " networks");
        co_return std::move(networks);
    }
    info("Box lacks the full-list protocol — using per-index paging");
    auto networks = co_await page_wifi_networks(subscription.device, subscription.characteristic, subscription.stream);
    co_await close_subscription(subscription);
    co_return std::move(networks);
}

// Asks for one list position at a time. Every way out returns to the caller, which
// unsubscribes once.
Task<ErrorOr<std::vector<WifiNetwork>>> BleManager::page_wifi_networks(
    std::shared_ptr<Device> device, CharacteristicRecord characteristic, std::shared_ptr<NotificationStream> stream)
{
    // Fragments left from the full-list attempt would otherwise be taken for the start of the
    // first page.
    stream->drain();
    std::vector<WifiNetwork> networks;
    uint64_t index = 0;
    uint32_t retries = 0;
    // Tested only between attempts: one already under way still runs to its own limits.
    auto budget = m_context.clock->now() + PAGING_BUDGET;

    while (true) {
        if (m_context.clock->now() >= budget) {
            warn("List overall budget reached; returning " + std::to_string(networks.size()) + " networks");
            if (networks.empty())
                co_return std::unexpected(ble_errors::timeout());
            co_return networks;
        }
        bool refresh = index == 0;
        auto written = co_await timed(device->write(characteristic, page_request(index)), refresh ? 10 : 6);
        if (!written) {
            warn("Write failed at index " + std::to_string(index) + ": " + written.error().message);
            // Networks already collected outweigh the failure: the caller gets the partial list,
            // and an error only when it is empty.
            if (networks.empty())
                co_return std::unexpected(ble_errors::write_failed(written.error().message));
            co_return networks;
        }
        // One deadline covers the whole reply; further fragments do not extend it.
        auto page_wait = m_context.clock->now() + std::chrono::seconds(refresh ? 7 : 3);
        std::string buffer;
        bool got_item = false;
        bool attempt_failed = false;
        bool ended = false;
        while (!got_item && !attempt_failed) {
            auto next = co_await next_or_deadline(*stream, page_wait, EndCounts::No);
            if (next.what != Awaited::Item) {
                attempt_failed = true;
                break;
            }
            // The stream may carry values of the device's other characteristics; mixed in, they
            // would spoil the buffer.
            if (next.item.uuid != characteristic.uuid)
                continue;
            buffer += next.item.value;
            // A fragment can end inside a multi-byte character, so the joined bytes are parsed
            // only once they form valid UTF-8. Incomplete JSON also fails to parse, and the loop
            // waits for more.
            if (unicode::is_valid_utf8(buffer)) {
                if (buffer == "end") {
                    ended = true;
                    break;
                }
                if (auto network = json::read_text<WifiNetwork>(buffer)) {
                    bool repeated = std::ranges::any_of(
                        networks, [&](WifiNetwork const& known) { return known.network == network->network; });
                    // A repeated name settles its position without being listed again,
                    // so the positions after it are still asked for.
                    if (!repeated)
                        networks.push_back(std::move(*network));
                    got_item = true;
                    break;
                }
                // A skipped position counts as settled without adding a network.
                if (buffer.find(R"("skip":true)") != std::string::npos) {
                    got_item = true;
                    break;
                }
            }
            if (buffer.size() > PAGE_REPLY_LIMIT) {
                warn("Buffer too large at index " + std::to_string(index) + ", retrying same index");
                attempt_failed = true;
            }
        }
        // An "end" finishes the list normally, even with no networks found.
        if (ended) {
            info("End of network list (" + std::to_string(networks.size()) + " found)");
            co_return networks;
        }
        if (!got_item) {
            // Position 0 gets two attempts, each later one three. The drain drops late fragments
            // that would corrupt the next reply.
            if (retries < (refresh ? 1u : 2u)) {
                stream->drain();
                ++retries;
                continue;
            }
            // No answer at position 0 is a time-out; giving up later returns what there is, even
            // an empty list.
            if (refresh && networks.empty()) {
                warn("List timed out on first request with no networks");
                co_return std::unexpected(ble_errors::timeout());
            }
            warn("Giving up at index " + std::to_string(index) + " after retries; returning "
                + std::to_string(networks.size()) + " networks");
            co_return networks;
        }
        ++index;
        retries = 0;
        if (index > LAST_INDEX) {
            info("Found " + std::to_string(networks.size()) + " WiFi networks");
            co_return networks;
        }
    }
}

Task<ErrorOr<std::string>> BleManager::send_wifi_credentials(records::WifiCredentials credentials)
{
    // The name is masked too, in case it contains the password.
    info("Sending WiFi credentials for SSID: " + redact(credentials.username, credentials.password));
    auto body = json::write_text(credentials);
    auto reply = co_await request(CREDENTIALS_UUID, body, 30);
    if (reply) {
        // Only the log line is masked; the caller gets the reply unchanged.
        info("WiFi credentials response: " + redact(*reply, credentials.password));
        co_return std::move(reply);
    }
    if (reply.error().kind == ErrorKind::Timeout)
        warn("Timeout waiting for WiFi response");
    co_return std::unexpected(ble_errors::with_lead_in("send WiFi credentials", std::move(reply.error())));
}

Task<ErrorOr<std::string>> BleManager::change_wifi_network(records::ChangeWifiRequest change)
{
    info("Changing WiFi network: action=" + redact(change.action, change.password));
    auto body = json::write_text(change);
    auto reply = co_await request(CHANGE_NETWORK_UUID, std::move(body), 10);
    // A failure returns at once; the pause below follows a reply only.
    if (!reply)
        co_return std::unexpected(ble_errors::with_lead_in("change WiFi network", std::move(reply.error())));
    info("Change WiFi response: " + redact(*reply, change.password));
    // The appliance drops the link while it changes networks; the pause keeps the next
    // command from finding it half-way.
    co_await pause(std::chrono::seconds(2));
    co_return std::move(reply);
}

Task<ErrorOr<std::string>> BleManager::get_ip_address()
{
    info("Getting IP address");
    auto reply = co_await request(ADDRESS_UUID, R"({"offset":"0"})", 6);
    if (!reply)
        co_return std::unexpected(ble_errors::with_lead_in("get IP address", std::move(reply.error())));
    // The reply is used as plain text, without JSON parsing, once white space is trimmed.
    std::string address(unicode::trim_white_space(*reply));
    info("Got IP address: " + address);
    co_return address;
}

} // namespace zephrin::bluetooth
