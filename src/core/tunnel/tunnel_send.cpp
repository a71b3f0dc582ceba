// The sending direction of a running tunnel: what a local program sends, read on the
// run's strand, sealed on worker threads side by side (or on the strand, when it comes
// slower than one thread seals) and sent in order.

#include "core/tunnel/tunnel_run.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <mutex>
#include <sys/socket.h>
#include <sys/uio.h>
#include <vector>

namespace zephrin::tunnel {

using asio::ip::udp;

namespace {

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
                    failure = std::move(sealed).error();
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
        std::optional<Error> failure;
        // Datagrams of it sent so far; the holder of the sending turn's.
        size_t sent = 0;
    };

    // The sending direction of one connection, on several cores. Sealing costs more
    // than reading and sending together, so one thread doing all three carries a
    // connection at well under what a plain TCP forwarder does. Here a task on the
    // run's strand reads what the local program sends into the next free batch, and
    // up to SEALERS worker threads seal the batches read, oldest first, side by side.
    // A program that sends in bursts the reading drains has its batches sealed and
    // sent by the reading task itself while no sealer is at work, a batch at most
    // (about a millisecond of the strand's time). Each batch goes out once every
    // batch read before it has gone, so the datagrams leave with their counters in
    // the order they were read, as from one thread: the thread that seals the batch
    // next in line takes the sending turn and sends it and every sealed batch after
    // it; a thread whose batch must wait its turn leaves it for the holder. So no
    // thread waits for another to be scheduled on the way.
    //
    // A batch being read is the strand's, one being sealed its worker's (or the
    // strand's), and a sealed one the sending turn's. The states, the counts and the
    // turn are under the lock, which is held only to look at or change them. The
    // events, the reading's cancellation and the socket's asio object are the
    // strand's.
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
            ASSERT_ON_SEQUENCE(m_run->sequence);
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
                bool seal_here = false;
                {
                    std::lock_guard lock(m_lock);
                    batch->state = SendBatch::State::Sealing;
                    ++m_read;
                    // A read that drained the socket, with no sealer at work and nothing
                    // else to seal, is sealed and sent here: handing it over would wake a
                    // thread for each burst the local program sends, and on a processor
                    // that idles each wake costs more than the batch's own work. A full
                    // read says more is waiting, and goes to the sealers.
                    seal_here = m_sealers == 0 && m_taken + 1 == m_read && batch->total < BATCH * MAX_PLAINTEXT;
                    if (seal_here) {
                        ++m_taken;
                    } else {
                        // One sealer keeps up with a reader on an idle machine; another
                        // starts only when batches wait for want of one.
                        start_sealer = m_sealers == 0 || (m_sealers < SEALERS && m_read - m_taken >= 2);
                        m_sealers += start_sealer ? 1 : 0;
                    }
                }
                if (seal_here) {
                    batch->seal(m_run->own_prefix);
                    sealed(*batch);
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
                    log::warn(LOG_TARGET, "[tunnel] Encrypt error: {}", batch->failure->message);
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
            ASSERT_ON_SEQUENCE(self->m_run->sequence);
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
                ASSERT_ON_SEQUENCE(self->m_run->sequence);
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
            asio::post(m_run->strand, [self = shared_from_this()] {
                ASSERT_ON_SEQUENCE(self->m_run->sequence);
                self->m_space.notify();
            });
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

} // namespace

asio::awaitable<void> pump_tcp_to_tunnel(
    std::shared_ptr<Run> run, std::shared_ptr<Connection> connection, SecretKey key)
{
    auto pipeline = std::make_shared<SendPipeline>(run, key);
    key.wipe();
    co_await pipeline->carry(*connection);
    connection->sending_done = true;
}

} // namespace zephrin::tunnel
