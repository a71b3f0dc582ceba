#pragma once

#include "base/error.h"
#include "base/json/json.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zephrin {
class Sequence;
}

namespace zephrin::shell {
class CommandSet;
}

namespace zephrin::tunnel {

class TunnelManager;
struct TunnelEnvironment;
struct StunServer;

// `tunnel_connect_to_peer`: a new key pair, the peer looked up in the organisation's
// list, the tunnel started to it. On any failure after the first configuration went
// in, the configuration stored before the call is put back (unless another was stored
// meanwhile), so a failed connect does not cost a working set-up. The list request and
// the key exchange wait on the runtime; `done` runs on `reply_on`. The manager is held
// until then.
struct ConnectRequest {
    std::string auth_server_url;
    std::string auth_token;
    std::string organization_id;
    std::string target_peer_id;
    std::optional<uint64_t> local_proxy_port;
};
using ConnectDone = std::function<void(ErrorOr<OrderedJson>)>;
void connect_to_peer(
    std::shared_ptr<TunnelManager>, TunnelEnvironment const&, ConnectRequest const&, Sequence reply_on, ConnectDone);

// `tunnel_generate_keypair`: {privateKey, publicKey}.
[[nodiscard]] ErrorOr<OrderedJson> generate_keypair();

// Binds the eight tunnel commands. Those that wait on the network or on the peer's
// reply answer later from their completions on the runtime; the others only take a
// lock briefly.
void bind_tunnel_commands(shell::CommandSet&);

} // namespace zephrin::tunnel
