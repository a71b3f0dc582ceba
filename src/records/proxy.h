/*
 * Plain value records for proxy, appliance and network data, with no behaviour beyond conversion
 * and comparison. Each struct lists its members once in a constexpr json_record(), and the shared
 * JSON reader and writer work from that list. The key strings there are independent of the C++
 * names, so renaming a member leaves the JSON alone while renaming a key changes the wire format.
 * The order of the json::field calls matters too, because it sets the positions of the array form.
 */
#pragma once

#include "base/json/json.h"
#include "base/json/json_record.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Proxy reports, the stored proxy choice, appliance discovery and health probe results,
// and the Bluetooth provisioning arguments. Core family: every key is always written, an
// absent value as null; reading takes an object or an array in field order.

namespace zephrin::records {

// The plain strings are written even when empty, as "", while the four optional ones become null
// when unset. A reader can therefore tell "no system proxy" from an empty text.
struct ProxySettingsStatus {
    std::string mode;
    std::string url;
    std::string no_proxy;
    std::optional<std::string> effective_http;
    std::optional<std::string> effective_https;
    std::string effective_no_proxy;
    std::optional<std::string> system_proxy;
    std::optional<std::string> system_bypass;
    bool system_detection { false };
    bool inherited_environment { false };
    static constexpr auto json_record()
    {
        using S = ProxySettingsStatus;
        // In the array form these fields are read by position: mode is 0, url is 1, noProxy is 2
        // and effectiveHttp is 3. Inserting a field in the middle would shift the later ones, so
        // an array from an older sender would be misread.
        return json::record("ProxySettingsStatus", json::Absent::Null, json::field("mode", &S::mode),
            json::field("url", &S::url), json::field("noProxy", &S::no_proxy),
            json::field("effectiveHttp", &S::effective_http), json::field("effectiveHttps", &S::effective_https),
            json::field("effectiveNoProxy", &S::effective_no_proxy), json::field("systemProxy", &S::system_proxy),
            json::field("systemBypass", &S::system_bypass), json::field("systemDetection", &S::system_detection),
            json::field("inheritedEnvironment", &S::inherited_environment));
    }
    // Compares member by member; an unset optional is not equal to one that holds an empty string.
    bool operator==(ProxySettingsStatus const&) const = default;
};

struct ProxyResolution {
    std::string mode;
    // Null for a direct connection.
    std::optional<std::string> proxy;
    std::string source;
    // Optional, yet its key still appears in the output: without a detail it is written as null.
    std::optional<std::string> detail;
    static constexpr auto json_record()
    {
        return json::record("ProxyResolution", json::Absent::Null, json::field("mode", &ProxyResolution::mode),
            json::field("proxy", &ProxyResolution::proxy), json::field("source", &ProxyResolution::source),
            json::field("detail", &ProxyResolution::detail));
    }
    bool operator==(ProxyResolution const&) const = default;
};

// The stored proxy choice of "proxy.json"; all three keys are required on reading.
struct ProxyOverride {
    // This default serves values built in code. A read never falls back on it, since the key must
    // be present in the input.
    std::string mode { "system" };
    std::string url;
    std::string no_proxy;
    static constexpr auto json_record()
    {
        // An input of {"mode":"system"} alone is rejected, because url and noProxy are missing; a
        // cleared setting has to be stored as "".
        return json::record("ProxyOverride", json::Absent::Null, json::field("mode", &ProxyOverride::mode),
            json::field("url", &ProxyOverride::url), json::field("noProxy", &ProxyOverride::no_proxy));
    }
    bool operator==(ProxyOverride const&) const = default;
};

// The three lists are separate: nothing here ties an entry of one to the same index in another,
// and they may differ in length. An empty list is written as a list, not as null.
struct LanAppliance {
    std::string name;
    std::string host;
    // Sixteen bits hold 0 to 65535, the full range of port numbers; 0 is the value until one is
    // assigned.
    uint16_t port { 0 };
    std::vector<std::string> addresses;
    std::vector<std::string> interfaces;
    std::vector<std::string> local_addresses;
    static constexpr auto json_record()
    {
        using A = LanAppliance;
        return json::record("LanAppliance", json::Absent::Null, json::field("name", &A::name),
            json::field("host", &A::host), json::field("port", &A::port), json::field("addresses", &A::addresses),
            json::field("interfaces", &A::interfaces), json::field("localAddresses", &A::local_addresses));
    }
    bool operator==(LanAppliance const&) const = default;
};

// A reply whose body is the JSON literal null and a missing body both come out as null, so use
// status, not body, to tell whether a reply came.
struct HealthProbeResult {
    bool ok { false };
    std::string url;
    // Null when no reply came.
    std::optional<uint16_t> status;
    // A 128-bit integer is a compiler extension of GCC and Clang, so std::to_string has no
    // overload for it. Clients that hold JSON numbers as doubles keep it exact only up to 2^53.
    unsigned __int128 duration_ms { 0 };
    // The reply body parsed as JSON; null without a reply or when it is not JSON.
    std::optional<Json> body;
    std::optional<std::string> error_code;
    std::optional<std::string> error_message;
    std::optional<std::string> request_id;
    std::optional<std::string> ca_bundle_path;
    uint64_t ca_certificates_loaded { 0 };
    std::vector<std::string> ca_bundle_errors;
    static constexpr auto json_record()
    {
        using R = HealthProbeResult;
        // The array form follows this order as well: status is at position 2, durationMs at 3 and
        // body at 4.
        return json::record("HealthProbeResult", json::Absent::Null, json::field("ok", &R::ok),
            json::field("url", &R::url), json::field("status", &R::status), json::field("durationMs", &R::duration_ms),
            json::field("body", &R::body), json::field("errorCode", &R::error_code),
            json::field("errorMessage", &R::error_message), json::field("requestId", &R::request_id),
            json::field("caBundlePath", &R::ca_bundle_path),
            json::field("caCertificatesLoaded", &R::ca_certificates_loaded),
            json::field("caBundleErrors", &R::ca_bundle_errors));
    }
    bool operator==(HealthProbeResult const&) const = default;
};

// The result as the command answers it: compact, all eleven keys in their order.
inline std::string serialize_health_probe_result(HealthProbeResult const& result) { return json::write_text(result); }

// Both members are required strings, so null is not accepted for either. record_check() offers
// this type under its own name to validate command arguments.
struct WifiCredentials {
    // The network name.
    std::string username;
    std::string password;
    static constexpr auto json_record()
    {
        return json::record("WifiCredentials", json::Absent::Null, json::field("username", &WifiCredentials::username),
            json::field("password", &WifiCredentials::password));
    }
    bool operator==(WifiCredentials const&) const = default;
};

// Only action is a required string; ssid and password may be null. The record does not link them,
// so whether a given action needs a network name is for the code that handles the request to
// decide.
struct ChangeWifiRequest {
    std::string action;
    std::optional<std::string> ssid;
    std::optional<std::string> password;
    static constexpr auto json_record()
    {
        return json::record("ChangeWifiRequest", json::Absent::Null, json::field("action", &ChangeWifiRequest::action),
            json::field("ssid", &ChangeWifiRequest::ssid), json::field("password", &ChangeWifiRequest::password));
    }
    bool operator==(ChangeWifiRequest const&) const = default;
};

// The addresses are kept as text and are not parsed here. A successful read says that the four
// strings are present, not that they are well-formed addresses.
struct StaticIPConfig {
    std::string ip;
    std::string subnet_mask;
    std::string gateway;
    std::string dns;
    // The appliance uses "eth0" when absent.
    std::optional<std::string> interface;
    static constexpr auto json_record()
    {
        using C = StaticIPConfig;
        // An absent interface stays null through reading and writing; "eth0" is not filled in
        // here, so a written record still shows that no choice was made.
        return json::record("StaticIPConfig", json::Absent::Null, json::field("ip", &C::ip),
            json::field("subnetMask", &C::subnet_mask), json::field("gateway", &C::gateway),
            json::field("dns", &C::dns), json::field("interface", &C::interface));
    }
    bool operator==(StaticIPConfig const&) const = default;
};

} // namespace zephrin::records
