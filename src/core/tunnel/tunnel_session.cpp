// A running tunnel: its set-up (key exchange with the peer, local proxy) and its tasks
// (accept loop, keepalive, two directions per proxied connection).
//
// Every task of one run lives on the run's own strand, so the UDP socket, the listener,
// the proxied streams and the receiver's replay window are touched by one handler at a
// time; only the status record (shared with the manager), the send counter and the
// memory of the far end's prefixes (shared with later runs) are shared beyond it. The
// one exception is the sealing and sending of what a local program sends, which worker
// threads do side by side with the strand's reading (see SendPipeline): they send on the
// UDP socket's descriptor, never through its asio object.

#include "core/tunnel/shutdown_signal.h"
#include "core/tunnel/tunnel_crypto.h"
#include "core/tunnel/tunnel_manager.h"
#include "core/tunnel/tunnel_wire.h"
#include "core/tunnel/warning_flood.h"

#include "base/base64.h"
#include "base/clock.h"
#include "base/fd.h"
#include "base/log.h"
#include "base/runtime_asio.h"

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
#include <sys/socket.h>
#include <sys/uio.h>
#include <vector>

namespace zephrin::tunnel {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

    constexpr std::string_view LOG_TARGET = "app_core::tunnel";
    constexpr auto AWAIT = asio::as_tuple(asio::use_awaitable);
    // Big enough for a burst of full datagrams; the kernel caps it at its own limit.
    constexpr int SOCKET_BUFFER_BYTES = 4 << 20;

    std::string error_text(boost::system::error_code const& error)
    {
        if (error.category() == boost::system::system_category())
            return os_error_text(error.value());
        return error.message();
    }

    // A socket that the reactor watches only while a task waits on it. Watched all the
    // time, every burst of bytes that arrives while the tunnel is busy reading anyway
    // wakes the reactor and another worker thread to find nothing to do: that cost
    // more than a fifth of the tunnel's CPU time. The reading and the writing direction
    // may wait at once, on the one registration. Touched only on its strand.
    class QuietSocket {
    public:
        using WaitType = asio::posix::descriptor_base::wait_type;
        static constexpr WaitType wait_read = asio::posix::descriptor_base::wait_read;
        static constexpr WaitType wait_write = asio::posix::descriptor_base::wait_write;

        QuietSocket(asio::any_io_executor const& strand, UniqueFd fd)
            : m_fd(std::move(fd))
            , m_watch(strand)
        {
        }
        ~QuietSocket()
        {
            if (m_watch.is_open())
                (void)m_watch.release();
        }
        QuietSocket(QuietSocket const&) = delete;
        QuietSocket& operator=(QuietSocket const&) = delete;

        int fd() const { return m_fd.get(); }

        // Waits until the socket is ready for `type`; `slot` may end the wait early.
        asio::awaitable<boost::system::error_code> until_ready(WaitType type, asio::cancellation_slot slot = {})
        {
            if (m_waiting++ == 0) {
                boost::system::error_code error;
                // A socket that is ready already is reported as soon as it is added.
                m_watch.assign(m_fd.get(), error);
                if (error) {
                    --m_waiting;
                    co_return error;
                }
            }
            auto [error] = co_await m_watch.async_wait(type, asio::bind_cancellation_slot(slot, AWAIT));
            if (--m_waiting == 0)
                (void)m_watch.release();
            co_return error;
        }

    private:
        UniqueFd m_fd;
        asio::posix::stream_descriptor m_watch;
        int m_waiting = 0;
    };

    // One proxied local connection. Touched only on the run's strand.
    struct Connection {
        Connection(asio::any_io_executor const& strand, UniqueFd fd)
            : stream(strand, std::move(fd))
        {
        }
        QuietSocket stream;
        // The local program has stopped sending (end of stream or a failure).
        bool sending_done = false;
        bool receiving_done = false;
        // A newer connection took the tunnel over; the receiving direction ends quietly.
        bool retired = false;
        asio::cancellation_signal cancel_receive;
    };

    // What the tasks of one run share. The strand owns everything but the counter, the
    // status and the peer's memory.
    struct Run : std::enable_shared_from_this<Run> {
        asio::any_io_executor strand;
        // Any worker thread, for work of the run that may go side by side.
        asio::any_io_executor workers;
        std::shared_ptr<udp::socket> socket;
        std::shared_ptr<std::atomic<uint64_t>> send_counter;
        std::shared_ptr<StatusCell> status;
        // Bytes 4..7 of every nonce this run sends.
        uint32_t own_prefix = 0;
        std::shared_ptr<PeerMemory> peer;
        // The clock of the log's summaries.
        Clock* clock = nullptr;
        // Strand only.
        std::weak_ptr<Connection> active;
        WarningFlood decrypt_warnings;
        std::unique_ptr<Timer> decrypt_summary;

        // A datagram that did not authenticate: its warning, or its part in the count a
        // summary line gives a second after the first one left out.
        void warn_decrypt_error(std::string const& reason)
        {
            if (decrypt_warnings.note(clock->now()) == WarningFlood::Verdict::Write) {
                log::warn(LOG_TARGET, "[tunnel] Decrypt error (corrupted/replayed packet): {}", reason);
                return;
            }
            if (decrypt_summary)
                return;
            decrypt_summary = clock->start_timer(WarningFlood::SUMMARY_AFTER, [weak = weak_from_this()] {
                auto run = weak.lock();
                if (!run)
                    return;
                asio::post(run->strand, [run] {
                    run->decrypt_summary.reset();
                    if (auto left_out = run->decrypt_warnings.take_left_out())
                        log::warn(LOG_TARGET,
                            "[tunnel] {} more decrypt errors (corrupted/replayed packets) since the last line",
                            left_out);
                });
            });
        }

        bool may_accept(ReceivedFrame const& frame)
        {
            if (!is_peer_prefix(frame.prefix, own_prefix))
                return false;
            std::lock_guard lock(peer->lock);
            return peer->prefixes.may_accept(frame.prefix, frame.counter);
        }
        bool mark(ReceivedFrame const& frame)
        {
            std::lock_guard lock(peer->lock);
            return peer->prefixes.mark(frame.prefix, frame.counter);
        }

        void count_sent(uint64_t bytes)
        {
            std::unique_lock lock(status->lock);
            status->status.bytes_sent += bytes;
        }
        void count_received(uint64_t bytes)
        {
            std::unique_lock lock(status->lock);
            status->status.bytes_received += bytes;
        }
    };

    // Datagrams moved per system call each way. A batch of full datagrams is about
    // 1 MiB, which a loopback socket's buffer takes whole.
    constexpr size_t BATCH = 16;
    constexpr size_t SEND_SLOT = HEADER_SIZE + MAX_PLAINTEXT + TAG_SIZE;
    // Batches a direction moves without waiting before it lets the strand's other
    // tasks run: about 8 MiB, a few milliseconds.
    constexpr size_t BATCHES_BEFORE_YIELD = 8;

    bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

    // Wakes the task of the strand that waits for a change in state the strand owns.
    // The waiter looks at the state before it waits, and the state changes only in
    // tasks of the strand, so no change falls between the look and the wait. Strand
    // only.
    class StrandEvent {
    public:
        explicit StrandEvent(asio::any_io_executor const& strand)
            : m_timer(strand)
        {
        }
        asio::awaitable<void> until_notified()
        {
            m_timer.expires_at(asio::steady_timer::time_point::max());
            (void)co_await m_timer.async_wait(AWAIT);
        }
        void notify() { m_timer.cancel(); }

    private:
        asio::steady_timer m_timer;
    };

    // Batches of the sending direction in flight at once: one being read while the
    // ones before it are sealed side by side or sent.
    constexpr size_t SEND_BATCHES = 4;
    // Worker threads that seal one connection's batches at most at once. Each keeps
    // sealing while batches wait, so a worker is woken only when fewer are at work: on
    // a loaded machine a woken thread often takes the waker's core for a time slice.
    constexpr size_t SEALERS = 2;
    // Batches a sealer seals in one task of the pool before it lets the others go.
    constexpr size_t BATCHES_BEFORE_REQUEUE = 16;

    // One read's datagrams: the read lands in their plaintext parts, a worker thread
    // seals each where it lies, and one call sends them. Its own cipher context, so
    // that batches are sealed side by side.
    struct SendBatch {
        enum class State {
            Free, // ready for the next read
            Sealing, // read, its counters drawn, on a worker thread
            Sealed, // ready to send, or `failure` says why it cannot go
        };

        explicit SendBatch(SecretKey const& key)
            : bytes(BATCH * SEND_SLOT)
            , aead(key)
        {
            for (size_t i = 0; i < BATCH; ++i) {
                reads[i] = { bytes.data() + i * SEND_SLOT + HEADER_SIZE, MAX_PLAINTEXT };
                datagrams[i].iov_base = bytes.data() + i * SEND_SLOT;
                messages[i].msg_hdr.msg_iov = &datagrams[i];
                messages[i].msg_hdr.msg_iovlen = 1;
            }
        }

        // Seals the datagrams of the read, numbered from `first`.
        void seal(uint32_t prefix)
        {
            for (size_t i = 0; i < count; ++i) {
                size_t const chunk = std::min(total - i * MAX_PLAINTEXT, MAX_PLAINTEXT);
                uint8_t* datagram = bytes.data() + i * SEND_SLOT;
                auto const nonce = nonce_for(first + i, prefix);
                if (auto sealed = aead.seal(nonce, std::span(datagram + HEADER_SIZE, chunk), datagram + HEADER_SIZE);
                    !sealed) {
                    failure = sealed.error().message;
                    return;
                }
                write_header(datagram, first + i, chunk + TAG_SIZE, prefix);
                datagrams[i].iov_len = HEADER_SIZE + chunk + TAG_SIZE;
            }
        }

        std::vector<uint8_t> bytes;
        std::array<iovec, BATCH> reads {};
        std::array<iovec, BATCH> datagrams {};
        std::array<mmsghdr, BATCH> messages {};
        Aead aead;
        // Under the pipeline's lock.
        State state = State::Free;
        // Set by the reading task before the batch goes to be sealed, then read by
        // whoever seals or sends it: the bytes read, the datagrams they fill and the
        // counter of the first.
        size_t total = 0;
        size_t count = 0;
        uint64_t first = 0;
        std::optional<std::string> failure;
        // Datagrams of it sent so far; the holder of the sending turn's.
        size_t sent = 0;
    };

    // The sending direction of one connection, on several cores. Sealing costs more
    // than reading and sending together, so one thread doing all three carries a
    // connection at well under what a plain TCP forwarder does. Here a task on the
    // run's strand reads what the local program sends into the next free batch, and
    // up to SEALERS worker threads seal the batches read, oldest first, side by side.
    // Each batch goes out once every batch read before it has gone, so the datagrams
    // leave with their counters in the order they were read, as from one thread: the
    // thread that seals the batch next in line takes the sending turn and sends it and
    // every sealed batch after it; a thread whose batch must wait its turn leaves it
    // for the holder. So no thread waits for another to be scheduled on the way.
    //
    // A batch being read is the strand's, one being sealed its worker's, and a sealed
    // one the sending turn's. The states, the counts and the turn are under the lock,
    // which is held only to look at or change them. The events, the reading's
    // cancellation and the socket's asio object are the strand's.
    class SendPipeline : public std::enable_shared_from_this<SendPipeline> {
    public:
        SendPipeline(std::shared_ptr<Run> run, SecretKey const& key)
            : m_run(std::move(run))
            , m_socket(m_run->socket->native_handle())
            , m_space(m_run->strand)
        {
            for (auto& batch : m_batches)
                batch = std::make_unique<SendBatch>(key);
        }

        // Reads until the local program's end of stream or a failure either way, and
        // returns once everything read has gone out or sending has failed. Strand only.
        asio::awaitable<void> carry(Connection& connection)
        {
            int const stream = connection.stream.fd();
            size_t batches_without_wait = 0;
            while (true) {
                SendBatch* batch = nullptr;
                bool failed = false;
                {
                    std::lock_guard lock(m_lock);
                    failed = m_failed;
                    if (m_read - m_sent < SEND_BATCHES)
                        batch = m_batches[m_read % SEND_BATCHES].get();
                    else
                        m_reader_waiting = true;
                }
                if (failed)
                    break;
                if (!batch) {
                    batches_without_wait = 0;
                    co_await m_space.until_notified();
                    continue;
                }
                ssize_t count = ::readv(stream, batch->reads.data(), static_cast<int>(BATCH));
                if (count < 0 && errno == EINTR)
                    continue;
                if (count < 0 && would_block(errno)) {
                    batches_without_wait = 0;
                    auto wait_error
                        = co_await connection.stream.until_ready(QuietSocket::wait_read, m_stop_reading.slot());
                    if (wait_error && wait_error != asio::error::operation_aborted)
                        log::warn(LOG_TARGET, "[tunnel] TCP read error: {}", error_text(wait_error));
                    if (wait_error)
                        break;
                    continue;
                }
                if (count < 0) {
                    log::warn(LOG_TARGET, "[tunnel] TCP read error: {}", os_error_text(errno));
                    break;
                }
                if (count == 0)
                    break;
                batch->total = static_cast<size_t>(count);
                batch->count = (batch->total + MAX_PLAINTEXT - 1) / MAX_PLAINTEXT;
                batch->first = m_run->send_counter->fetch_add(batch->count);
                batch->failure.reset();
                batch->sent = 0;
                bool start_sealer = false;
                {
                    std::lock_guard lock(m_lock);
                    batch->state = SendBatch::State::Sealing;
                    ++m_read;
                    // One sealer keeps up with a reader on an idle machine; another starts
                    // only when batches wait for want of one.
                    start_sealer = m_sealers == 0 || (m_sealers < SEALERS && m_read - m_taken >= 2);
                    m_sealers += start_sealer ? 1 : 0;
                }
                if (start_sealer)
                    asio::post(m_run->workers, [self = shared_from_this()] { self->seal_while_any(); });
                // A local program that never lets the reading wait would keep the strand
                // from the other tasks. Not after every batch: each yield may move the
                // task to another thread, away from its buffers in cache.
                if (++batches_without_wait >= BATCHES_BEFORE_YIELD) {
                    batches_without_wait = 0;
                    co_await asio::post(m_run->strand, asio::use_awaitable);
                }
            }
            while (true) {
                {
                    std::lock_guard lock(m_lock);
                    if (m_failed || m_sent == m_read)
                        break;
                    m_reader_waiting = true;
                }
                co_await m_space.until_notified();
            }
        }

    private:
        // A sealer's task: seals the batches read and not yet taken, oldest first, and
        // sends what it can, until none is left. Any thread.
        void seal_while_any()
        {
            for (size_t batches = 0;; ++batches) {
                if (batches == BATCHES_BEFORE_REQUEUE) {
                    // Still counted among the sealers: this thread, or another, goes on
                    // once the tasks queued on the pool have had their turn.
                    asio::defer(m_run->workers, [self = shared_from_this()] { self->seal_while_any(); });
                    return;
                }
                SendBatch* batch = nullptr;
                {
                    std::lock_guard lock(m_lock);
                    if (m_taken == m_read) {
                        --m_sealers;
                        return;
                    }
                    batch = m_batches[m_taken++ % SEND_BATCHES].get();
                }
                batch->seal(m_run->own_prefix);
                sealed(*batch);
            }
        }

        // A worker has sealed `batch`: send it if it is next in line and no one holds
        // the turn. Any thread.
        void sealed(SendBatch& batch)
        {
            {
                std::lock_guard lock(m_lock);
                batch.state = SendBatch::State::Sealed;
                if (m_sending || m_failed || &batch != m_batches[m_sent % SEND_BATCHES].get())
                    return;
                m_sending = true;
            }
            send_in_order();
        }

        // Sends the sealed batches next in line, by the holder of the turn, until the
        // next is not sealed yet; gives the turn up then. A socket that takes nothing
        // more hands the turn to the strand until it is writable. Any thread.
        void send_in_order()
        {
            while (true) {
                SendBatch* batch = nullptr;
                {
                    std::lock_guard lock(m_lock);
                    auto* next = m_batches[m_sent % SEND_BATCHES].get();
                    if (m_failed || next->state != SendBatch::State::Sealed) {
                        m_sending = false;
                        return;
                    }
                    batch = next;
                }
                if (batch->failure) {
                    log::warn(LOG_TARGET, "[tunnel] Encrypt error: {}", *batch->failure);
                    return fail();
                }
                while (batch->sent < batch->count) {
                    int sent = ::sendmmsg(m_socket, batch->messages.data() + batch->sent,
                        static_cast<unsigned>(batch->count - batch->sent), 0);
                    if (sent < 0 && errno == EINTR)
                        continue;
                    if (sent < 0 && would_block(errno)) {
                        asio::co_spawn(m_run->strand, send_when_writable(shared_from_this()), asio::detached);
                        return;
                    }
                    if (sent < 0) {
                        log::warn(LOG_TARGET, "[tunnel] UDP send error: {}", os_error_text(errno));
                        return fail();
                    }
                    uint64_t bytes = 0;
                    for (size_t i = batch->sent; i < batch->sent + static_cast<size_t>(sent); ++i)
                        bytes += batch->datagrams[i].iov_len - DATAGRAM_OVERHEAD;
                    m_run->count_sent(bytes);
                    batch->sent += static_cast<size_t>(sent);
                }
                std::lock_guard lock(m_lock);
                batch->state = SendBatch::State::Free;
                ++m_sent;
                wake_reader();
            }
        }

        // The turn's holder waits on the strand for room in the socket's buffer.
        static asio::awaitable<void> send_when_writable(std::shared_ptr<SendPipeline> self)
        {
            auto [wait_error] = co_await self->m_run->socket->async_wait(udp::socket::wait_write, AWAIT);
            if (wait_error) {
                log::warn(LOG_TARGET, "[tunnel] UDP send error: {}", error_text(wait_error));
                co_return self->fail();
            }
            self->send_in_order();
        }

        // Sending has stopped for good: the reading stops too. Any thread.
        void fail()
        {
            std::lock_guard lock(m_lock);
            m_failed = true;
            m_sending = false;
            asio::post(m_run->strand, [self = shared_from_this()] {
                self->m_stop_reading.emit(asio::cancellation_type::terminal);
                self->m_space.notify();
            });
        }

        // Under the lock. A reader that waits for room is woken once half the batches
        // are free rather than at each, as each wake costs the waker more than a read.
        void wake_reader()
        {
            if (!m_reader_waiting || (m_read - m_sent > SEND_BATCHES / 2 && m_sent != m_read))
                return;
            m_reader_waiting = false;
            asio::post(m_run->strand, [self = shared_from_this()] { self->m_space.notify(); });
        }

        std::shared_ptr<Run> m_run;
        // The UDP socket's descriptor, for the workers' sends.
        int const m_socket;
        std::array<std::unique_ptr<SendBatch>, SEND_BATCHES> m_batches;
        std::mutex m_lock;
        // Batches read and batches sent so far: the next to read is `m_read` modulo
        // the ring, the next to send `m_sent`.
        uint64_t m_read = 0;
        uint64_t m_sent = 0;
        // Batches a sealer has taken so far, and the sealers at work.
        uint64_t m_taken = 0;
        size_t m_sealers = 0;
        // A thread holds the sending turn.
        bool m_sending = false;
        bool m_failed = false;
        // The reading task waits for a batch to be sent.
        bool m_reader_waiting = false;
        // Strand only.
        StrandEvent m_space;
        asio::cancellation_signal m_stop_reading;
    };

    // Carries what the local program sends to the peer until its end of stream or a
    // failure either way.
    asio::awaitable<void> pump_tcp_to_tunnel(
        std::shared_ptr<Run> run, std::shared_ptr<Connection> connection, SecretKey key)
    {
        auto pipeline = std::make_shared<SendPipeline>(run, key);
        key.wipe();
        co_await pipeline->carry(*connection);
        connection->sending_done = true;
    }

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

    // Takes in up to a batch of datagrams with one call, opens each where it lies and
    // hands the plaintexts of those that pass to the local program with one write.
    asio::awaitable<void> pump_tunnel_to_tcp(
        std::shared_ptr<Run> run, std::shared_ptr<Connection> connection, SecretKey key)
    {
        Aead aead(key);
        key.wipe();
        std::vector<uint8_t> slots(BATCH * RECEIVE_SIZE);
        std::array<iovec, BATCH> receives {};
        std::array<mmsghdr, BATCH> messages {};
        std::array<iovec, BATCH> plaintexts {};
        int const socket = run->socket->native_handle();
        size_t batches_without_wait = 0;
        // A retired connection stops here, or at once when it waits for datagrams.
        while (!connection->retired) {
            for (size_t i = 0; i < BATCH; ++i) {
                receives[i] = { slots.data() + i * RECEIVE_SIZE, RECEIVE_SIZE };
                messages[i].msg_hdr = {};
                messages[i].msg_hdr.msg_iov = &receives[i];
                messages[i].msg_hdr.msg_iovlen = 1;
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
            for (size_t i = 0; i < static_cast<size_t>(count); ++i) {
                auto frame
                    = parse_datagram(std::span<uint8_t const>(slots.data() + i * RECEIVE_SIZE, messages[i].msg_len));
                // Keepalives, short or cut datagrams, our own datagrams sent back, prefixes
                // of earlier runs, and counters delivered already.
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
            }
            if (!co_await write_all(connection->stream, std::span(plaintexts.data(), opened)))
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
        KeyExchange(asio::any_io_executor executor, Clock& keepalive_clock, Clock::Duration keepalive_every)
            : strand(std::move(executor))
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

        auto strand = make_strand_executor(environment.runtime);
        auto socket = std::make_shared<udp::socket>(strand);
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
            return make_error("Invalid peer endpoint: " + address.error().message);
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
            return make_error("Invalid public key: " + public_key.error().message);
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

        auto exchange = std::make_shared<KeyExchange>(strand, environment.clock, environment.keepalive_interval);
        exchange->workers = worker_executor(environment.runtime);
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
        exchange->timer.expires_after(timeout);
        exchange->timer.async_wait([exchange](boost::system::error_code error) {
            if (error || !exchange->done)
                return;
            boost::system::error_code ignored;
            exchange->socket->cancel(ignored);
            exchange->settle(make_error("Key exchange timeout — server not responding"));
        });
        exchange->socket->async_wait(udp::socket::wait_read, [exchange](boost::system::error_code error) {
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

        auto run = std::make_shared<Run>();
        run->strand = strand;
        run->workers = exchange.workers;
        run->socket = socket;
        run->send_counter = std::make_shared<std::atomic<uint64_t>>(0);
        run->status = exchange.status;
        run->own_prefix = own_prefix;
        run->peer = std::move(peer_memory);
        run->clock = &exchange.clock;

        sender->channel()->subscribe([run, listener, run_id] {
            asio::post(run->strand, [run, listener, run_id] {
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
