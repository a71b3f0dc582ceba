// A running tunnel: its set-up (key exchange with the peer, local proxy) and its tasks
// (accept loop, keepalive, two directions per proxied connection).
//
// Every task of one run lives on the run's own strand, so the UDP socket, the listener,
// the proxied streams and the receiver's replay window are touched by one handler at a
// time; only the status record (shared with the manager), the send counter and the
// memory of the far end's prefixes (shared with later runs) are shared beyond it. The
// one exception is the sealing and sending of what a local program sends, which worker
// threads do side by side with the strand's reading (see SendPipeline in tunnel_send.cpp): they send on the
// UDP socket's descriptor, never through its asio object.

#include "core/tunnel/shutdown_signal.h"
#include "core/tunnel/tunnel_run.h"

#include "base/async/runtime_asio.h"
#include "base/text/base64.h"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <vector>

namespace zephrin::tunnel {

using asio::ip::tcp;
using asio::ip::udp;

namespace {

    // Big enough for a burst of full datagrams; the kernel caps it at its own limit.
    constexpr int SOCKET_BUFFER_BYTES = 4 << 20;

    // Writes the iovecs to the local program whole, waiting when its socket is full.
    // Advances them as it goes.
    asio::awaitable<bool> write_all(QuietSocket& stream, std::span<iovec> pieces)
    {
        while (!pieces.empty()) {
            // Not writev: a local program that has gone would raise SIGPIPE.
            msghdr message {};
            message.msg_iov = pieces.data();
            message.msg_iovlen = pieces.size();
            ssize_t written = ::sendmsg(stream.fd(), &message, MSG_NOSIGNAL);
            if (written < 0 && errno == EINTR)
                continue;
            if (written < 0 && would_block(errno)) {
                auto wait_error = co_await stream.until_ready(QuietSocket::wait_write);
                if (wait_error) {
                    log::warn(LOG_TARGET, "[tunnel] TCP write error: {}", error_text(wait_error));
                    co_return false;
                }
                continue;
            }
            if (written < 0) {
                log::warn(LOG_TARGET, "[tunnel] TCP write error: {}", os_error_text(errno));
                co_return false;
            }
            auto left = static_cast<size_t>(written);
            while (!pieces.empty() && left >= pieces.front().iov_len) {
                left -= pieces.front().iov_len;
                pieces = pieces.subspan(1);
            }
            if (left > 0) {
                pieces.front().iov_base = static_cast<uint8_t*>(pieces.front().iov_base) + left;
                pieces.front().iov_len -= left;
            }
        }
        co_return true;
    }

    // Plaintexts handed to the local program with one write at most. A buffer the
    // kernel coalesced holds several datagrams, so a batch may hold more than BATCH.
    constexpr size_t PLAINTEXTS_PER_WRITE = 64;

    // Room for the control message of a coalesced buffer, aligned as the kernel writes it.
    struct alignas(cmsghdr) ReceiveControl {
        std::array<char, CMSG_SPACE(sizeof(int))> bytes;
    };

    // Takes in up to a batch of receives with one call, each a datagram or, where the
    // kernel coalesces them, a run of datagrams; opens each where it lies and hands the
    // plaintexts of those that pass to the local program with one write.
    asio::awaitable<void> pump_tunnel_to_tcp(
        std::shared_ptr<Run> run, std::shared_ptr<Connection> connection, SecretKey key)
    {
        ASSERT_ON_SEQUENCE(run->sequence);
        Aead aead(key);
        key.wipe();
        std::vector<uint8_t> slots(BATCH * RECEIVE_SIZE);
        std::array<iovec, BATCH> receives {};
        std::array<mmsghdr, BATCH> messages {};
        std::array<ReceiveControl, BATCH> controls {};
        std::array<iovec, PLAINTEXTS_PER_WRITE> plaintexts {};
        int const socket = run->socket->native_handle();
        size_t batches_without_wait = 0;
        // A retired connection stops here, or at once when it waits for datagrams.
        while (!connection->retired) {
            for (size_t i = 0; i < BATCH; ++i) {
                receives[i] = { slots.data() + i * RECEIVE_SIZE, RECEIVE_SIZE };
                messages[i].msg_hdr = {};
                messages[i].msg_hdr.msg_iov = &receives[i];
                messages[i].msg_hdr.msg_iovlen = 1;
                messages[i].msg_hdr.msg_control = controls[i].bytes.data();
                messages[i].msg_hdr.msg_controllen = controls[i].bytes.size();
            }
            int count = ::recvmmsg(socket, messages.data(), static_cast<unsigned>(BATCH), MSG_DONTWAIT, nullptr);
            if (count < 0 && errno == EINTR)
                continue;
            if (count < 0 && would_block(errno)) {
                auto [wait_error] = co_await run->socket->async_wait(
                    udp::socket::wait_read, asio::bind_cancellation_slot(connection->cancel_receive.slot(), AWAIT));
                if (wait_error) {
                    if (!connection->retired)
                        log::warn(LOG_TARGET, "[tunnel] UDP recv error: {}", error_text(wait_error));
                    break;
                }
                continue;
            }
            if (count < 0) {
                log::warn(LOG_TARGET, "[tunnel] UDP recv error: {}", os_error_text(errno));
                break;
            }
            size_t opened = 0;
            uint64_t bytes = 0;
            bool written = true;
            for (size_t i = 0; i < static_cast<size_t>(count) && written; ++i) {
                ReceivedDatagrams datagrams(std::span(slots.data() + i * RECEIVE_SIZE, messages[i].msg_len),
                    coalesced_segment_size(messages[i].msg_hdr));
                while (auto datagram = datagrams.next()) {
                    auto frame = parse_datagram(*datagram);
                    // Keepalives, short or cut datagrams, our own datagrams sent back,
                    // prefixes of earlier runs, and counters delivered already.
                    if (!frame || !run->may_accept(*frame))
                        continue;
                    auto* plaintext = const_cast<uint8_t*>(frame->sealed.data());
                    if (auto open = aead.open(frame->nonce, frame->sealed, plaintext); !open) {
                        run->warn_decrypt_error(open.error().message);
                        continue;
                    }
                    if (!run->mark(*frame))
                        continue;
                    size_t const size = frame->sealed.size() - TAG_SIZE;
                    plaintexts[opened++] = { plaintext, size };
                    bytes += size;
                    if (opened == plaintexts.size()) {
                        written = co_await write_all(connection->stream, std::span(plaintexts.data(), opened));
                        opened = 0;
                        if (!written)
                            break;
                    }
                }
            }
            if (!written || !co_await write_all(connection->stream, std::span(plaintexts.data(), opened)))
                break;
            run->count_received(bytes);
            // Datagrams that never stop coming would keep the strand from the other tasks.
            if (++batches_without_wait >= BATCHES_BEFORE_YIELD) {
                batches_without_wait = 0;
                co_await asio::post(run->strand, asio::use_awaitable);
            }
        }
        connection->receiving_done = true;
        // The local program sees the end of the stream; a failure to say so is moot.
        ::shutdown(connection->stream.fd(), SHUT_WR);
    }

    // Whether the local program closed its side, though its sending direction has not
    // read the end yet: a program that reconnects at once is not refused for that.
    bool stream_has_ended(QuietSocket& stream)
    {
        char byte;
        ssize_t peeked = ::recv(stream.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return peeked == 0 || (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }

    // The datagram format cannot tell connections apart, so one local connection at a
    // time owns the tunnel. A connection whose program has finished sending gives way
    // to a new one; any other open connection makes the new one be refused.
    bool take_the_tunnel(Run& run)
    {
        ASSERT_ON_SEQUENCE(run.sequence);
        auto active = run.active.lock();
        if (!active || active->receiving_done)
            return true;
        if (!active->sending_done && !stream_has_ended(active->stream))
            return false;
        active->retired = true;
        active->cancel_receive.emit(asio::cancellation_type::terminal);
        return true;
    }

    asio::awaitable<void> run_proxy_accept_loop(
        std::shared_ptr<Run> run, std::shared_ptr<tcp::acceptor> listener, SecretKey key)
    {
        ASSERT_ON_SEQUENCE(run->sequence);
        while (listener->is_open()) {
            auto [error, stream] = co_await listener->async_accept(AWAIT);
            if (!listener->is_open())
                break;
            if (error) {
                log::error(LOG_TARGET, "[tunnel] Accept error: {}", error_text(error));
                continue;
            }
            boost::system::error_code ignored;
            auto peer = stream.remote_endpoint(ignored);
            std::string client = fmt::format("{}:{}", peer.address().to_string(), peer.port());
            if (!take_the_tunnel(*run)) {
                log::warn(LOG_TARGET, "[tunnel] Refused proxy connection from {}: another connection is open", client);
                stream.close(ignored);
                continue;
            }
            // The pumps call the socket themselves and wait only when it has nothing.
            stream.non_blocking(true, error);
            if (error) {
                log::error(LOG_TARGET, "[tunnel] Accept error: {}", error_text(error));
                stream.close(ignored);
                continue;
            }
            log::info(LOG_TARGET, "[tunnel] New proxy connection from {}", client);
            int const fd = stream.release(error);
            if (error) {
                log::error(LOG_TARGET, "[tunnel] Accept error: {}", error_text(error));
                stream.close(ignored);
                continue;
            }
            auto connection = std::make_shared<Connection>(run->strand, UniqueFd(fd));
            run->active = connection;
            asio::co_spawn(run->strand, pump_tcp_to_tunnel(run, connection, key), asio::detached);
            asio::co_spawn(run->strand, pump_tunnel_to_tcp(run, connection, key), asio::detached);
        }
    }

    // Sends the one-byte keepalive an interval after the previous one, on the clock it
    // was given, until the run's shutdown. The next wait starts when a keepalive is
    // sent, not when its timer fires: a send that waits behind a busy strand must not
    // shorten the gap after it. Owned by its shutdown subscription; its timer and its
    // send hold it weakly.
    class Keepalive : public std::enable_shared_from_this<Keepalive> {
    public:
        Keepalive(Clock& clock, Clock::Duration interval, std::shared_ptr<Run> run)
            : m_clock(clock)
            , m_interval(interval)
            , m_run(std::move(run))
        {
        }

        void arm()
        {
            auto timer = m_clock.start_timer(m_interval, [weak = weak_from_this()] {
                if (auto self = weak.lock())
                    self->fire();
            });
            std::unique_ptr<Timer> old;
            {
                std::lock_guard lock(m_mutex);
                old = m_stopped ? std::move(timer) : std::exchange(m_timer, std::move(timer));
            }
            // Dropped outside the lock: a timer's handle waits for its running task.
        }

        void stop()
        {
            std::unique_ptr<Timer> timer;
            {
                std::lock_guard lock(m_mutex);
                m_stopped = true;
                timer = std::move(m_timer);
            }
        }

    private:
        void fire()
        {
            asio::post(m_run->strand, [weak = weak_from_this(), run = m_run] {
                ASSERT_ON_SEQUENCE(run->sequence);
                auto self = weak.lock();
                if (!self)
                    return;
                static constexpr uint8_t byte = KEEPALIVE_BYTE;
                // The next wait starts with this send, on the clock's time of it.
                self->arm();
                // A failed keepalive is not worth a line: the next one follows.
                run->socket->async_send(asio::buffer(&byte, 1), [run](auto const&, size_t) {});
            });
        }

        Clock& m_clock;
        Clock::Duration m_interval;
        std::shared_ptr<Run> m_run;
        std::mutex m_mutex;
        bool m_stopped = false;
        std::unique_ptr<Timer> m_timer;
    };

    // A start between its hello and the peer's: what the run needs once the peer has
    // answered. Strand only, apart from its making.
    struct KeyExchange {
        KeyExchange(Sequence run_sequence, Clock& keepalive_clock, Clock::Duration keepalive_every)
            : sequence(std::move(run_sequence))
            , strand(*strand_of(sequence))
            , timer(strand)
            , clock(keepalive_clock)
            , keepalive_interval(keepalive_every)
        {
        }

        // Hands the outcome to the caller once; later outcomes are dropped.
        void settle(ErrorOr<std::string> outcome)
        {
            auto finished = std::exchange(done, nullptr);
            reply_on->post([finished = std::move(finished), outcome = std::move(outcome)] { finished(outcome); });
        }

        // The run's strand, as a sequence for the thread checks, and as an executor.
        Sequence sequence;
        asio::any_io_executor strand;
        asio::any_io_executor workers;
        asio::steady_timer timer;
        std::shared_ptr<udp::socket> socket;
        // Held until the run subscribes: a newer start that replaced it meanwhile
        // ends this run as soon as the exchange lets go of it.
        std::shared_ptr<ShutdownSender> sender;
        SecretKey session_key;
        uint32_t own_prefix = 0;
        std::shared_ptr<PeerMemory> peer_memory;
        std::shared_ptr<StatusCell> status;
        uint16_t local_proxy_port = 0;
        std::string peer_endpoint;
        Clock& clock;
        Clock::Duration keepalive_interval;
        bool coalesced_receives = true;
        std::optional<Sequence> reply_on;
        // Empty once settled.
        TunnelManager::StartDone done;
    };

    ErrorOr<std::string> open_the_run(KeyExchange&);

    // Wipes the configuration copy's private key text when the start ends.
    struct ConfigCopy {
        records::TunnelConfig config;
        ~ConfigCopy() { wipe_bytes(config.private_key.data(), config.private_key.size()); }
    };

} // namespace

void TunnelManager::start(TunnelEnvironment const& environment, Sequence reply_on, StartDone done)
{
    // Everything up to the hello never waits.
    auto sent = [&]() -> ErrorOr<std::shared_ptr<KeyExchange>> {
        auto snapshot = config_snapshot();
        if (!snapshot)
            return make_error("Tunnel not configured");
        ConfigCopy copy { std::move(*snapshot) };
        wipe_bytes(snapshot->private_key.data(), snapshot->private_key.size());
        auto const& config = copy.config;
        if (!config.peer_public_key)
            return make_error("No peer public key set");
        if (!config.peer_endpoint)
            return make_error("No peer endpoint set");

        SecretKey session_key;
        SecretKey peer_public_key;
        {
            auto private_key = TRY(decode_key32(config.private_key, "private key"));
            peer_public_key = TRY(decode_key32(*config.peer_public_key, "peer public key"));
            auto shared = TRY(x25519(private_key, peer_public_key));
            session_key = TRY(derive_session_key(shared));
        }

        // From here on the earlier run is over, whatever happens next.
        auto sender = std::make_shared<ShutdownSender>();
        replace_shutdown_sender(sender);

        auto sequence = environment.runtime.make_sequence();
        auto socket = std::make_shared<udp::socket>(*strand_of(sequence));
        boost::system::error_code error;
        socket->open(udp::v4(), error);
        if (!error)
            socket->bind(udp::endpoint(asio::ip::address_v4::any(), 0), error);
        if (error)
            return make_error("Failed to bind UDP socket: " + error_text(error));
        socket->set_option(asio::socket_base::receive_buffer_size(SOCKET_BUFFER_BYTES), error);
        socket->set_option(asio::socket_base::send_buffer_size(SOCKET_BUFFER_BYTES), error);

        auto address = parse_socket_address(*config.peer_endpoint);
        if (!address)
            return make_error(std::move(address).error().with_context("Invalid peer endpoint: "));
        udp::endpoint peer;
        if (address->v6) {
            asio::ip::address_v6::bytes_type bytes;
            std::copy(address->address.begin(), address->address.end(), bytes.begin());
            peer = udp::endpoint(asio::ip::address_v6(bytes, address->scope_id), address->port);
        } else {
            asio::ip::address_v4::bytes_type bytes;
            std::copy(address->address.begin(), address->address.begin() + 4, bytes.begin());
            peer = udp::endpoint(asio::ip::address_v4(bytes), address->port);
        }
        socket->connect(peer, error);
        if (error)
            return make_error("Failed to connect to peer: " + error_text(error));

        auto public_key = base64_decode_checked(config.public_key, Base64Alphabet::Standard);
        if (!public_key)
            return make_error(std::move(public_key).error().with_context("Invalid public key: "));
        auto hello = build_hello(*public_key);
        if (!hello)
            return make_error("Invalid public key: longer than 32 bytes");
        auto const own_public = std::span(reinterpret_cast<uint8_t const*>(public_key->data()), public_key->size());
        uint32_t random_prefix = 0;
        if (auto drawn = system_random(std::span(reinterpret_cast<uint8_t*>(&random_prefix), sizeof random_prefix));
            !drawn)
            return make_error(drawn.error());
        uint32_t const own_prefix = own_prefix_from(random_prefix, lower_key(own_public, peer_public_key.bytes()));
        auto peer_memory = this->peer_memory(std::string(public_key->begin(), public_key->end())
            + std::string(peer_public_key.bytes().begin(), peer_public_key.bytes().end()));
        socket->send(asio::buffer(*hello), 0, error);
        if (error)
            return make_error("Failed to send key exchange: " + error_text(error));

        auto exchange
            = std::make_shared<KeyExchange>(std::move(sequence), environment.clock, environment.keepalive_interval);
        exchange->workers = worker_executor(environment.runtime);
        exchange->coalesced_receives = environment.coalesced_receives;
        exchange->socket = std::move(socket);
        exchange->sender = std::move(sender);
        exchange->session_key = session_key;
        exchange->own_prefix = own_prefix;
        exchange->peer_memory = std::move(peer_memory);
        exchange->status = m_status;
        exchange->local_proxy_port = config.local_proxy_port;
        exchange->peer_endpoint = *config.peer_endpoint;
        return exchange;
    }();
    if (!sent)
        return reply_on.post([done = std::move(done), error = sent.error()] { done(std::unexpected(error)); });
    auto exchange = std::move(*sent);
    exchange->reply_on.emplace(std::move(reply_on));
    exchange->done = std::move(done);
    // The socket is connected, so only the peer's datagrams arrive here. The wait and
    // the timer run on the run's strand; whichever ends first settles the start.
    asio::post(exchange->strand, [exchange, timeout = environment.key_exchange_timeout] {
        ASSERT_ON_SEQUENCE(exchange->sequence);
        exchange->timer.expires_after(timeout);
        exchange->timer.async_wait([exchange](boost::system::error_code error) {
            ASSERT_ON_SEQUENCE(exchange->sequence);
            if (error || !exchange->done)
                return;
            boost::system::error_code ignored;
            exchange->socket->cancel(ignored);
            exchange->settle(make_error("Key exchange timeout — server not responding"));
        });
        exchange->socket->async_wait(udp::socket::wait_read, [exchange](boost::system::error_code error) {
            ASSERT_ON_SEQUENCE(exchange->sequence);
            if (!exchange->done)
                return;
            exchange->timer.cancel();
            if (error)
                return exchange->settle(make_error("Key exchange recv error: " + error_text(error)));
            exchange->settle(open_the_run(*exchange));
        });
    });
}

namespace {

    ErrorOr<std::string> open_the_run(KeyExchange& exchange)
    {
        ASSERT_ON_SEQUENCE(exchange.sequence);
        auto& socket = exchange.socket;
        auto& peer_memory = exchange.peer_memory;
        auto const& strand = exchange.strand;
        auto const& sender = exchange.sender;
        auto const own_prefix = exchange.own_prefix;
        auto const& session_key = exchange.session_key;
        boost::system::error_code error;
        // A longer reply is taken as its first 36 bytes.
        std::array<uint8_t, HELLO_SIZE> reply {};
        size_t received = socket->receive(asio::buffer(reply), 0, error);
        if (error)
            return make_error("Key exchange recv error: " + error_text(error));
        if (received < HELLO_SIZE)
            return make_error("Invalid key exchange response from server");
        log::info(LOG_TARGET, "[tunnel] Key exchange completed with server");
        // The far end starts afresh with this exchange: what it sent before is history.
        {
            std::lock_guard lock(peer_memory->lock);
            peer_memory->prefixes.begin_run();
        }

        socket->non_blocking(true, error);
        if (error)
            return make_error("Failed to bind UDP socket: " + error_text(error));
        // A far end that sends runs of datagrams of one size with segmentation offload
        // then reaches us as one buffer a run, which the receiving direction splits. A
        // kernel without it (ENOPROTOOPT) or that refuses it hands each datagram alone,
        // as it does for a far end that sends them one by one.
        if (exchange.coalesced_receives) {
            int const on = 1;
            (void)::setsockopt(socket->native_handle(), SOL_UDP, UDP_GRO, &on, sizeof on);
        }

        auto listener = std::make_shared<tcp::acceptor>(strand);
        listener->open(tcp::v4(), error);
        if (!error)
            listener->set_option(tcp::acceptor::reuse_address(true), error);
        if (!error)
            listener->bind(tcp::endpoint(asio::ip::address_v4::loopback(), exchange.local_proxy_port), error);
        if (!error)
            listener->listen(asio::socket_base::max_listen_connections, error);
        if (error)
            return make_error(
                fmt::format("Failed to bind proxy on port {}: {}", exchange.local_proxy_port, error_text(error)));
        auto bound = listener->local_endpoint(error);
        if (error)
            return make_error("Failed to get local addr: " + error_text(error));
        std::string proxy_address = fmt::format("127.0.0.1:{}", bound.port());

        uint64_t run_id = 0;
        {
            std::unique_lock lock(exchange.status->lock);
            run_id = ++exchange.status->current_run;
            auto& status = exchange.status->status;
            status.is_running = true;
            status.local_proxy_addr = proxy_address;
            status.peer_endpoint = exchange.peer_endpoint;
            status.connected_since = rfc3339_now();
            status.last_handshake = rfc3339_now();
        }

        auto run = std::make_shared<Run>(exchange.sequence, strand);
        run->workers = exchange.workers;
        run->socket = socket;
        run->send_counter = std::make_shared<std::atomic<uint64_t>>(0);
        run->status = exchange.status;
        run->own_prefix = own_prefix;
        run->peer = std::move(peer_memory);
        run->clock = &exchange.clock;

        sender->channel()->subscribe([run, listener, run_id] {
            asio::post(run->strand, [run, listener, run_id] {
                ASSERT_ON_SEQUENCE(run->sequence);
                log::info(LOG_TARGET, "[tunnel] Shutdown signal received");
                if (std::unique_lock lock(run->status->lock); run->status->current_run == run_id) {
                    run->status->status.is_running = false;
                    run->status->status.local_proxy_addr.reset();
                    run->status->status.connected_since.reset();
                }
                boost::system::error_code ignored;
                listener->close(ignored);
            });
        });
        asio::co_spawn(strand, run_proxy_accept_loop(run, listener, session_key), asio::detached);

        auto keepalive = std::make_shared<Keepalive>(exchange.clock, exchange.keepalive_interval, run);
        keepalive->arm();
        sender->channel()->subscribe([keepalive] { keepalive->stop(); });

        return fmt::format("127.0.0.1:{}", bound.port());
    }

} // namespace

} // namespace zephrin::tunnel
