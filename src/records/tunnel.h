#pragma once

#include "base/json/json_record.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The records of the peer tunnel. Core family: every key is always written, an absent
// value as null; reading takes an object or an array in field order.

namespace zephrin::records {

// The argument of `tunnel_configure`; snake_case keys only.
struct TunnelConfig {
    uint16_t local_proxy_port { 0 };
    std::string private_key;
    std::string public_key;
    std::optional<std::string> peer_public_key;
    std::optional<std::string> peer_endpoint;
    std::string auth_server_url;
    std::string organization_id;
    std::string auth_token;
    static constexpr auto json_record()
    {
        using C = TunnelConfig;
        return json::record("TunnelConfig", json::Absent::Null, json::field("local_proxy_port", &C::local_proxy_port),
            json::field("private_key", &C::private_key), json::field("public_key", &C::public_key),
            json::field("peer_public_key", &C::peer_public_key), json::field("peer_endpoint", &C::peer_endpoint),
            json::field("auth_server_url", &C::auth_server_url), json::field("organization_id", &C::organization_id),
            json::field("auth_token", &C::auth_token));
    }
    bool operator==(TunnelConfig const&) const = default;
};

// A peer of the organisation. Written with the snake_case keys; the signalling service
// may spell three of them in camelCase.
struct PeerInfo {
    std::string peer_id;
    std::string public_key;
    std::optional<std::string> endpoint;
    bool is_online { false };
    std::optional<std::string> label;
    static constexpr auto json_record()
    {
        return json::record("PeerInfo", json::Absent::Null, json::aliased("peer_id", "peerId", &PeerInfo::peer_id),
            json::aliased("public_key", "publicKey", &PeerInfo::public_key),
            json::field("endpoint", &PeerInfo::endpoint), json::aliased("is_online", "isOnline", &PeerInfo::is_online),
            json::field("label", &PeerInfo::label));
    }
    bool operator==(PeerInfo const&) const = default;
};

// The signalling service's peer list reply.
struct PeerListReply {
    std::vector<PeerInfo> peers;
    static constexpr auto json_record()
    {
        return json::record("PeerListReply", json::Absent::Null, json::field("peers", &PeerListReply::peers));
    }
    bool operator==(PeerListReply const&) const = default;
};

struct TunnelStatus {
    bool is_running { false };
    std::optional<std::string> local_proxy_addr;
    std::optional<std::string> peer_endpoint;
    std::optional<std::string> connected_since;
    uint64_t bytes_sent { 0 };
    uint64_t bytes_received { 0 };
    std::optional<std::string> last_handshake;
    static constexpr auto json_record()
    {
        using S = TunnelStatus;
        return json::record("TunnelStatus", json::Absent::Null, json::field("is_running", &S::is_running),
            json::field("local_proxy_addr", &S::local_proxy_addr), json::field("peer_endpoint", &S::peer_endpoint),
            json::field("connected_since", &S::connected_since), json::field("bytes_sent", &S::bytes_sent),
            json::field("bytes_received", &S::bytes_received), json::field("last_handshake", &S::last_handshake));
    }
    bool operator==(TunnelStatus const&) const = default;
};

} // namespace zephrin::records
