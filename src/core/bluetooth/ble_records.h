#pragma once

#include "base/json/json_record.h"

#include <cstdint>
#include <optional>
#include <string>

// The documents the appliance sends over its provisioning service and the results the
// page receives, each with its exact JSON form.
namespace zephrin::bluetooth {

// One scan result; `id` is what ble_connect takes.
struct BleDeviceInfo {
    std::string id;
    std::optional<std::string> name;
    std::optional<int16_t> rssi;
    bool is_box { false };
    static constexpr auto json_record()
    {
        using R = BleDeviceInfo;
        return json::record("BleDeviceInfo", json::Absent::Null, json::field("id", &R::id),
            json::field("name", &R::name), json::field("rssi", &R::rssi), json::field("isBox", &R::is_box));
    }
};

// One Wi-Fi network the appliance sees; every value is its text, carried unchanged.
struct WifiNetwork {
    std::string network;
    std::optional<std::string> mode;
    std::optional<std::string> channel;
    std::optional<std::string> rate;
    std::optional<std::string> signal;
    std::optional<std::string> bars;
    std::optional<std::string> security;
    static constexpr auto json_record()
    {
        using R = WifiNetwork;
        return json::record("WifiNetwork", json::Absent::Null, json::field("network", &R::network),
            json::field("mode", &R::mode), json::field("channel", &R::channel), json::field("rate", &R::rate),
            json::field("signal", &R::signal), json::field("bars", &R::bars), json::field("security", &R::security));
    }
};

// One network device of the appliance and the connection on it.
struct NetworkConnection {
    std::string type;
    std::string state;
    std::optional<std::string> connection;
    std::optional<std::string> device;
    static constexpr auto json_record()
    {
        using R = NetworkConnection;
        return json::record("NetworkConnection", json::Absent::Null, json::field("TYPE", &R::type),
            json::field("STATE", &R::state), json::field("CONNECTION", &R::connection),
            json::field("DEVICE", &R::device));
    }
};

// One interface's address configuration as the appliance reports it.
struct NetworkConfiguration {
    std::string name;
    std::string type;
    std::string device;
    std::string ip;
    std::string gateway;
    std::string dns;
    static constexpr auto json_record()
    {
        using R = NetworkConfiguration;
        return json::record("NetworkConfiguration", json::Absent::Null, json::field("name", &R::name),
            json::field("type", &R::type), json::field("device", &R::device), json::field("ip", &R::ip),
            json::field("gateway", &R::gateway), json::field("dns", &R::dns));
    }
};

// The request on the IP configuration characteristic; every key is always written.
struct IpConfigRequest {
    std::string action;
    std::optional<std::string> interface;
    std::optional<std::string> ip;
    std::optional<std::string> subnet_mask;
    std::optional<std::string> gateway;
    std::optional<std::string> dns;
    static constexpr auto json_record()
    {
        using R = IpConfigRequest;
        return json::record("IpConfigRequest", json::Absent::Null, json::field("action", &R::action),
            json::field("interface", &R::interface), json::field("ip", &R::ip),
            json::field("subnetMask", &R::subnet_mask), json::field("gateway", &R::gateway),
            json::field("dns", &R::dns));
    }
};

struct HostnameRequest {
    std::string action;
    std::optional<std::string> hostname;
    static constexpr auto json_record()
    {
        using R = HostnameRequest;
        return json::record("HostnameRequest", json::Absent::Null, json::field("action", &R::action),
            json::field("hostname", &R::hostname));
    }
};

struct HostnameResponse {
    std::string hostname;
    static constexpr auto json_record()
    {
        return json::record(
            "HostnameResponse", json::Absent::Null, json::field("hostname", &HostnameResponse::hostname));
    }
};

} // namespace zephrin::bluetooth
