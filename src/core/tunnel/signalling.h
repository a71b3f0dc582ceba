#pragma once

#include "base/error.h"
#include "base/runtime.h"
#include "records/tunnel.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The client of the platform's signalling service (the organisation's peer list and
// this program's registration in it) and the STUN Binding exchange through which the
// program learns its public UDP address. The peer list's command waits on the runtime;
// the other calls block on the network with a bound, and each builds its own request, which takes the user's
// proxy from the process environment. The bearer token never reaches a text or a log.
namespace zephrin::tunnel {

class TunnelManager;

// A request that the service leaves unanswered ends after this long.
inline constexpr std::chrono::seconds SIGNALLING_TIMEOUT { 30 };

// The organisation's peers, in the service's order. Errors "Not configured",
// "Request failed: ...", "Server returned <code> <reason>" and "Parse failed: ...".
[[nodiscard]] ErrorOr<std::vector<records::PeerInfo>> fetch_peer_list(TunnelManager&);
// The same on the runtime, as `tunnel_discover_peers` runs it: the request holds no
// thread, and `done` runs on `reply_on`.
using PeerListDone = std::function<void(ErrorOr<std::vector<records::PeerInfo>>)>;
void fetch_peer_list(TunnelManager&, Runtime&, Sequence reply_on, PeerListDone);

// Where the discovery asks. The program's constant is a public server on port 19302;
// the environment variable ZEPHRIN_TUNNEL_STUN_SERVER ("host:port") points it at a
// test's own server.
struct StunServer {
    std::string host;
    uint16_t port = 19302;
    std::chrono::milliseconds reply_wait = std::chrono::seconds(3);
};
StunServer stun_server();

// Registers this program under `peer_id` with the stored public key and the address
// the discovery found (empty when it found none). Errors "Not configured" and
// "Registration failed: ...".
[[nodiscard]] ErrorOr<void> register_peer(TunnelManager&, std::string const& peer_id, StunServer const&);

// The 20-byte Binding Request: type 1, no attributes, the magic cookie, the ID.
std::array<uint8_t, 20> binding_request(std::span<uint8_t const, 12> transaction_id);

// The first IPv4 XOR-MAPPED-ADDRESS among the attributes after the header, as
// "a.b.c.d:port"; none when there is none or it runs past the bytes.
std::optional<std::string> parse_xor_mapped_address(std::span<uint8_t const> attributes);

// One Binding exchange with the server: none on any failure or after the wait.
std::optional<std::string> discover_public_endpoint(StunServer const&);

// The organisation id as a query value: everything but the unreserved characters of
// RFC 3986 percent-encoded, so no id can add parameters or cut the query short.
std::string query_escape(std::string_view);

} // namespace zephrin::tunnel
