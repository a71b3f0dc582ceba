/*
 * Binds the tunnel commands to the manager and implements the one that needs several steps,
 * connecting to a listed peer. Commands that finish at once are plain lambdas, while those that
 * wait are coroutines around a callback-style call. Connecting makes a key pair, stores a first
 * configuration, finds the peer in the service's list, stores a second configuration with the
 * peer's key and endpoint, and starts the tunnel. A failure after the first store passes through
 * one path that asks the manager to restore the earlier configuration before it reports the error.
 */
#include "core/tunnel/tunnel_commands.h"

#include "base/async/task.h"
#include "base/json/json_record.h"
#include "core/tunnel/signalling.h"
#include "core/tunnel/tunnel_crypto.h"
#include "core/tunnel/tunnel_manager.h"
#include "shell/app.h"
#include "shell/arguments.h"
#include "shell/command_set.h"

namespace zephrin::tunnel {

namespace {

    constexpr uint16_t DEFAULT_PROXY_PORT = 13001;

    // The bridge checked that the state is there before the body runs.
    TunnelManager& manager_of(shell::Arguments& arguments)
    {
        // The local handle is released on return, so the reference relies on the application
        // keeping the manager as its state.
        auto manager = arguments.app().state<TunnelManager>();
        VERIFY(manager);
        return *manager;
    }

    TunnelEnvironment environment_of(shell::Arguments& arguments)
    {
        return TunnelEnvironment { arguments.app().runtime(), arguments.app().clock() };
    }

    // Wipes the private key's bytes on destruction, so early returns need no wiping of their own.
    struct WipedKeyPair {
        KeyPairText pair;
        ~WipedKeyPair() { wipe_bytes(pair.private_key.data(), pair.private_key.size()); }
    };

} // namespace

ErrorOr<OrderedJson> generate_keypair()
{
    WipedKeyPair made { TRY(new_tunnel_key_pair()) };
    OrderedJson result = OrderedJson::object();
    // The result gets a copy of the private key, since the caller asked for it; `made` wipes its
    // own on return.
    result["privateKey"] = made.pair.private_key;
    result["publicKey"] = made.pair.public_key;
    return result;
}

namespace {

    // One connect between its steps. Touched by one step at a time, each a task of
    // `reply_on`.
    struct Connecting {
        std::shared_ptr<TunnelManager> manager;
        TunnelEnvironment environment;
        std::string target_peer_id;
        WipedKeyPair made;
        // The configuration from before this connect, or empty when there was none; `give_back`
        // hands it to the manager.
        std::optional<records::TunnelConfig> previous;
        records::TunnelConfig first;
        records::TunnelConfig second;
        std::optional<std::string> peer_endpoint;
        ConnectDone done;

        // Both configurations carry a copy of the new private key. This runs when the last
        // callback lets go of the shared state; `made` wipes its own copy.
        ~Connecting()
        {
            wipe_bytes(first.private_key.data(), first.private_key.size());
            wipe_bytes(second.private_key.data(), second.private_key.size());
        }

        // `stored` must be the configuration this connect put in last: `first` until the peer is
        // found, `second` once that has been configured. The restore comes before `done`, so the
        // caller hears of the error after the manager has been dealt with.
        void give_back(records::TunnelConfig const& stored, Error error)
        {
            manager->restore(stored, previous);
            done(make_error(std::move(error)));
        }
    };

} // namespace

void connect_to_peer(std::shared_ptr<TunnelManager> manager, TunnelEnvironment const& environment,
    ConnectRequest const& request, Sequence reply_on, ConnectDone done)
{
    auto made = new_tunnel_key_pair();
    if (!made)
        return reply_on.post([done = std::move(done), error = made.error()] { done(std::unexpected(error)); });
    // The snapshot for `previous` has to be taken here, before `configure` below replaces what it
    // records. The state is shared because the callbacks run after this function has returned.
    auto connecting = std::make_shared<Connecting>(Connecting { manager, environment, request.target_peer_id,
        WipedKeyPair { std::move(*made) }, manager->config_snapshot(), {}, {}, {}, std::move(done) });
    wipe_bytes(made->private_key.data(), made->private_key.size());
    auto& first = connecting->first;
    // A request without a port gets 13001.
    first.local_proxy_port = static_cast<uint16_t>(request.local_proxy_port.value_or(DEFAULT_PROXY_PORT));
    first.private_key = connecting->made.pair.private_key;
    first.public_key = connecting->made.pair.public_key;
    first.auth_server_url = request.auth_server_url;
    first.organization_id = request.organization_id;
    first.auth_token = request.auth_token;
    // Must come before the fetch, which takes the server address, organisation and token from the
    // manager's configuration and not from this request.
    manager->configure(first);

    fetch_peer_list(*manager, environment.runtime, reply_on, [connecting, reply_on](auto peers) {
        if (!peers)
            return connecting->give_back(connecting->first, peers.error());
        auto const& target = connecting->target_peer_id;
        // The first record with the wanted id is taken, should the list hold it twice.
        auto peer
            = std::find_if(peers->begin(), peers->end(), [&](auto const& listed) { return listed.peer_id == target; });
        if (peer == peers->end())
            return connecting->give_back(
                connecting->first, Error::from("Peer " + target + " not found", ErrorKind::NotFound));
        // Being offline and having no endpoint are told apart, and both are refused before the
        // second configuration is stored.
        if (!peer->is_online)
            return connecting->give_back(connecting->first, Error::from("Il peer non è online"));
        if (!peer->endpoint)
            return connecting->give_back(connecting->first, Error::from("Il peer non ha un endpoint disponibile"));

        // Keeps the keys, port and service details of the first and adds what the list told about
        // the peer. The values are copied because `peers` does not outlive this callback.
        connecting->second = connecting->first;
        connecting->second.peer_public_key = peer->public_key;
        connecting->second.peer_endpoint = peer->endpoint;
        connecting->peer_endpoint = peer->endpoint;
        connecting->manager->configure(connecting->second);
        // Started only after `second` is stored, so that the tunnel has a peer to talk to. From
        // here a failure gives back `second`.
        connecting->manager->start(connecting->environment, reply_on, [connecting](ErrorOr<std::string> address) {
            if (!address)
                return connecting->give_back(connecting->second, address.error());
            OrderedJson result = OrderedJson::object();
            result["peerEndpoint"] = *connecting->peer_endpoint;
            result["proxyAddress"] = *address;
            // This connect's own public key, not the peer's; the private one stays out of the
            // result.
            result["publicKey"] = connecting->made.pair.public_key;
            connecting->done(std::move(result));
        });
    });
}

namespace {

    Task<shell::CommandResult> start_tunnel(shell::Arguments& arguments)
    {
        using Started = ErrorOr<std::string>;
        // `completion_of` supplies the `done` callback and resumes the coroutine with the value
        // passed to it, so no thread is held while the tunnel starts.
        auto started = co_await completion_of<Started>([&](std::function<void(Started)> done) {
            manager_of(arguments).start(
                environment_of(arguments), arguments.app().runtime().make_sequence(), std::move(done));
        });
        auto address = CO_TRY(started);
        co_return OrderedJson(address);
    }

    Task<shell::CommandResult> discover_peers(shell::Arguments& arguments)
    {
        auto& runtime = arguments.app().runtime();
        using Peers = ErrorOr<std::vector<records::PeerInfo>>;
        auto listed = co_await completion_of<Peers>([&](std::function<void(Peers)> done) {
            fetch_peer_list(manager_of(arguments), runtime, runtime.make_sequence(), std::move(done));
        });
        // An error from the fetch ends the command here; an empty list is a success and is
        // returned as such.
        auto peers = CO_TRY(listed);
        co_return json::to_ordered_value(peers);
    }

    Task<shell::CommandResult> register_this_peer(shell::Arguments& arguments)
    {
        auto& runtime = arguments.app().runtime();
        auto registered = co_await completion_of<ErrorOr<void>>([&](std::function<void(ErrorOr<void>)> done) {
            // The STUN server is worked out anew for each call, so a changed environment variable
            // counts from the next registration.
            register_peer(manager_of(arguments), arguments.text("peerId"), stun_server(), runtime,
                runtime.make_sequence(), std::move(done));
        });
        CO_TRY(registered);
        co_return OrderedJson(nullptr);
    }

    Task<shell::CommandResult> connect_command(shell::Arguments& arguments)
    {
        // Filled by position, so the order must follow the fields of ConnectRequest; most are
        // texts, and a swapped pair would still compile.
        ConnectRequest request { arguments.text("authServerUrl"), arguments.text("authToken"),
            arguments.text("organizationId"), arguments.text("targetPeerId"),
            arguments.optional_unsigned_integer("localProxyPort") };
        // Takes a shared pointer instead of using `manager_of`, because the connect needs the
        // manager through several later callbacks.
        auto manager = arguments.app().state<TunnelManager>();
        VERIFY(manager);
        co_return co_await completion_of<shell::CommandResult>([&](std::function<void(shell::CommandResult)> done) {
            connect_to_peer(std::move(manager), environment_of(arguments), request,
                arguments.app().runtime().make_sequence(), std::move(done));
        });
    }

} // namespace

void bind_tunnel_commands(shell::CommandSet& dispatcher)
{
    MUST(dispatcher.bind("tunnel_configure", [](shell::Arguments& arguments) -> shell::CommandResult {
        // The argument is parsed before `configure` is called, so a malformed one returns an error
        // and leaves the manager's configuration as it was.
        manager_of(arguments).configure(TRY(json::read_value<records::TunnelConfig>(arguments.json("config"))));
        return OrderedJson(nullptr);
    }));
    MUST(dispatcher.bind("tunnel_start", start_tunnel));
    MUST(dispatcher.bind("tunnel_stop", [](shell::Arguments& arguments) -> shell::CommandResult {
        manager_of(arguments).stop();
        return OrderedJson(nullptr);
    }));
    MUST(dispatcher.bind("tunnel_get_status", [](shell::Arguments& arguments) -> shell::CommandResult {
        return json::to_ordered_value(manager_of(arguments).status());
    }));
    MUST(dispatcher.bind(
        "tunnel_generate_keypair", [](shell::Arguments&) -> shell::CommandResult { return generate_keypair(); }));
    MUST(dispatcher.bind("tunnel_discover_peers", discover_peers));
    MUST(dispatcher.bind("tunnel_register_peer", register_this_peer));
    MUST(dispatcher.bind("tunnel_connect_to_peer", connect_command));
}

} // namespace zephrin::tunnel
