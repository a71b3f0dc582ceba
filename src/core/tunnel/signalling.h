#pragma once

#include "base/async/runtime.h"
#include "base/error.h"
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
// program learns its public UDP address. Every call waits on the runtime, so none holds
// a thread while the service or the STUN server is silent; each builds its own request,
// which takes the user's proxy from the process environment. The bearer token never
// reaches a text or a log.
namespace zephrin::tunnel {

class TunnelManager;

// A request that the service leaves unanswered ends after this long.
inline constexpr std::chrono::seconds SIGNALLING_TIMEOUT { 30 };

// The organisation's peers, in the service's order, handed to `done` on `reply_on`.
// Errors "Not configured", "Request failed: ...", "Server returned <code> <reason>"
// and "Parse failed: ...".
using PeerListDone = std::function<void(ErrorOr<std::vector<records::PeerInfo>>)>;
void fetch_peer_list(TunnelManager&, Runtime&, Sequence reply_on, PeerListDone);

// Where the discovery asks. The program's constant is a public server on port 19302;
// the environment variable ZEPHRIN_TUNNEL_STUN_SERVER ("host:port") points it at a
// test's own server.
struct StunServer {
    std::string host;
    uint16_t port = 19302;
    std::chrono::milliseconds reply_wait = std::chrono::seconds(3);
    // The look-up of `host` has a bound of its own: a resolver that never answers
    // must not keep the registration waiting.
    std::chrono::milliseconds resolve_wait = std::chrono::seconds(5);
};
StunServer stun_server();

// Registers this program under `peer_id` with the stored public key and the address
// the discovery found (empty when it found none); `done` runs on `reply_on`. Errors
// "Not configured" and "Registration failed: ...".
using RegisterDone = std::function<void(ErrorOr<void>)>;
void register_peer(TunnelManager&, std::string peer_id, StunServer, Runtime&, Sequence reply_on, RegisterDone);

// The 20-byte Binding Request: type 1, no attributes, the magic cookie, the ID.
std::array<uint8_t, 20> binding_request(std::span<uint8_t const, 12> transaction_id);

// The first IPv4 XOR-MAPPED-ADDRESS among the attributes after the header, as
// "a.b.c.d:port"; none when there is none or it runs past the bytes.
std::optional<std::string> parse_xor_mapped_address(std::span<uint8_t const> attributes);

// One Binding exchange with the server on a socket of the runtime: the look-up, then
// one request and the first datagram back, each within its wait. `done` gets the
// address on `reply_on`, or none on any failure or after a wait.
using EndpointDone = std::function<void(std::optional<std::string>)>;
void discover_public_endpoint(Runtime&, StunServer, Sequence reply_on, EndpointDone);

// The organisation id as a query value: everything but the unreserved characters of
// RFC 3986 percent-encoded, so no id can add parameters or cut the query short.
std::string query_escape(std::string_view);

} // namespace zephrin::tunnel
