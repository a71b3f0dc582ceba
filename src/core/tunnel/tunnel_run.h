#pragma once

// The parts of a running tunnel that its set-up and accept loop (tunnel_session.cpp)
// share with its sending direction (tunnel_send.cpp). Included only by the tunnel's
// own .cpp files, which drive the run's sockets on asio.

#include "core/tunnel/tunnel_crypto.h"
#include "core/tunnel/tunnel_manager.h"
#include "core/tunnel/tunnel_wire.h"
#include "core/tunnel/warning_flood.h"

#include "base/async/clock.h"
#include "base/async/runtime.h"
#include "base/async/thread_checker.h"
#include "base/files/fd.h"
#include "base/log.h"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <string>

namespace zephrin::tunnel {

namespace asio = boost::asio;

inline constexpr std::string_view LOG_TARGET = "app_core::tunnel";
inline constexpr auto AWAIT = asio::as_tuple(asio::use_awaitable);

inline std::string error_text(boost::system::error_code const& error)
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
    explicit Run(Sequence run_sequence, asio::any_io_executor run_strand)
        : sequence(std::move(run_sequence))
        , strand(std::move(run_strand))
    {
    }

    // The run's strand, as a sequence for the thread checks, and as an executor.
    Sequence sequence;
    asio::any_io_executor strand;
    // Any worker thread, for work of the run that may go side by side.
    asio::any_io_executor workers;
    std::shared_ptr<asio::ip::udp::socket> socket;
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
        ASSERT_ON_SEQUENCE(sequence);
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
                ASSERT_ON_SEQUENCE(run->sequence);
                run->decrypt_summary.reset();
                if (auto left_out = run->decrypt_warnings.take_left_out())
                    log::warn(LOG_TARGET,
                        "[tunnel] {} more decrypt errors (corrupted/replayed packets) since the last line", left_out);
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
inline constexpr size_t BATCH = 16;
inline constexpr size_t SEND_SLOT = HEADER_SIZE + MAX_PLAINTEXT + TAG_SIZE;
// Batches a direction moves without waiting before it lets the strand's other
// tasks run: about 8 MiB, a few milliseconds.
inline constexpr size_t BATCHES_BEFORE_YIELD = 8;

inline bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// Carries what the local program sends to the peer until its end of stream or a
// failure either way. Runs on the run's strand.
asio::awaitable<void> pump_tcp_to_tunnel(
    std::shared_ptr<Run> run, std::shared_ptr<Connection> connection, SecretKey key);

} // namespace zephrin::tunnel
