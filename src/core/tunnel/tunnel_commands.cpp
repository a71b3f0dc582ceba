#include "core/tunnel/tunnel_commands.h"

#include "base/json_record.h"
#include "bridge/arguments.h"
#include "bridge/dispatcher.h"
#include "core/tunnel/signalling.h"
#include "core/tunnel/tunnel_crypto.h"
#include "core/tunnel/tunnel_manager.h"
#include "shell/app.h"

namespace zephrin::tunnel {

namespace {

    constexpr uint16_t DEFAULT_PROXY_PORT = 13001;

    // The bridge checked that the state is there before the body runs.
    TunnelManager& manager_of(bridge::Arguments& arguments)
    {
        auto manager = arguments.app().state<TunnelManager>();
        VERIFY(manager);
        return *manager;
    }

    TunnelEnvironment environment_of(bridge::Arguments& arguments)
    {
        return TunnelEnvironment { arguments.app().runtime(), arguments.app().clock() };
    }

    struct WipedKeyPair {
        KeyPairText pair;
        ~WipedKeyPair() { wipe_bytes(pair.private_key.data(), pair.private_key.size()); }
    };

} // namespace

ErrorOr<OrderedJson> generate_keypair()
{
    WipedKeyPair made { TRY(new_tunnel_key_pair()) };
    OrderedJson result = OrderedJson::object();
    result["privateKey"] = made.pair.private_key;
    result["publicKey"] = made.pair.public_key;
    return result;
}

ErrorOr<OrderedJson> connect_to_peer(
    TunnelManager& manager, TunnelEnvironment const& environment, ConnectRequest const& request)
{
    WipedKeyPair made { TRY(new_tunnel_key_pair()) };
    auto previous = manager.config_snapshot();
    records::TunnelConfig first;
    first.local_proxy_port = static_cast<uint16_t>(request.local_proxy_port.value_or(DEFAULT_PROXY_PORT));
    first.private_key = made.pair.private_key;
    first.public_key = made.pair.public_key;
    first.auth_server_url = request.auth_server_url;
    first.organization_id = request.organization_id;
    first.auth_token = request.auth_token;
    manager.configure(first);

    auto give_back = [&](records::TunnelConfig const& stored, Error error) -> ErrorOr<OrderedJson> {
        manager.restore(stored, previous);
        return make_error(std::move(error));
    };

    auto peers = fetch_peer_list(manager);
    if (!peers)
        return give_back(first, peers.error());
    auto peer = std::find_if(
        peers->begin(), peers->end(), [&](auto const& listed) { return listed.peer_id == request.target_peer_id; });
    if (peer == peers->end())
        return give_back(first, Error::from("Peer " + request.target_peer_id + " not found", ErrorKind::NotFound));
    if (!peer->is_online)
        return give_back(first, Error::from("Il peer non è online"));
    if (!peer->endpoint)
        return give_back(first, Error::from("Il peer non ha un endpoint disponibile"));

    records::TunnelConfig second = first;
    second.peer_public_key = peer->public_key;
    second.peer_endpoint = peer->endpoint;
    manager.configure(second);
    auto address = manager.start(environment);
    if (!address)
        return give_back(second, address.error());

    OrderedJson result = OrderedJson::object();
    result["peerEndpoint"] = *peer->endpoint;
    result["proxyAddress"] = *address;
    result["publicKey"] = made.pair.public_key;
    wipe_bytes(first.private_key.data(), first.private_key.size());
    wipe_bytes(second.private_key.data(), second.private_key.size());
    return result;
}

void bind_tunnel_commands(bridge::Dispatcher& dispatcher)
{
    using Runs = bridge::Dispatcher::Runs;
    MUST(dispatcher.bind("tunnel_configure", [](bridge::Arguments& arguments) -> bridge::CommandResult {
        manager_of(arguments).configure(TRY(json::read_value<records::TunnelConfig>(arguments.json("config"))));
        return OrderedJson(nullptr);
    }));
    MUST(dispatcher.bind(
        "tunnel_start",
        [](bridge::Arguments& arguments) -> bridge::CommandResult {
            return OrderedJson(TRY(manager_of(arguments).start(environment_of(arguments))));
        },
        Runs::Blocking));
    MUST(dispatcher.bind("tunnel_stop", [](bridge::Arguments& arguments) -> bridge::CommandResult {
        manager_of(arguments).stop();
        return OrderedJson(nullptr);
    }));
    MUST(dispatcher.bind("tunnel_get_status", [](bridge::Arguments& arguments) -> bridge::CommandResult {
        return json::to_ordered_value(manager_of(arguments).status());
    }));
    MUST(dispatcher.bind(
        "tunnel_generate_keypair", [](bridge::Arguments&) -> bridge::CommandResult { return generate_keypair(); }));
    MUST(dispatcher.bind("tunnel_discover_peers", [](bridge::Arguments& arguments) -> bridge::CommandResult {
        auto& runtime = arguments.app().runtime();
        fetch_peer_list(manager_of(arguments), runtime, runtime.make_sequence(),
            [responder = std::make_shared<shell::Responder>(arguments.take_responder())](auto peers) {
                if (!peers)
                    return shell::settle(std::move(*responder), std::unexpected(peers.error()));
                shell::settle(std::move(*responder), bridge::CommandResult(json::to_ordered_value(*peers)));
            });
        return bridge::ANSWERED_LATER;
    }));
    MUST(dispatcher.bind(
        "tunnel_register_peer",
        [](bridge::Arguments& arguments) -> bridge::CommandResult {
            TRY(register_peer(manager_of(arguments), arguments.text("peerId"), stun_server()));
            return OrderedJson(nullptr);
        },
        Runs::Blocking));
    MUST(dispatcher.bind(
        "tunnel_connect_to_peer",
        [](bridge::Arguments& arguments) -> bridge::CommandResult {
            ConnectRequest request { arguments.text("authServerUrl"), arguments.text("authToken"),
                arguments.text("organizationId"), arguments.text("targetPeerId"),
                arguments.optional_unsigned_integer("localProxyPort") };
            return connect_to_peer(manager_of(arguments), environment_of(arguments), request);
        },
        Runs::Blocking));
}

} // namespace zephrin::tunnel
