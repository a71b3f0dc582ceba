// The far end of the tunnel benchmark, in C++ and on several threads so that it is not
// what limits the measure: answers the hello, opens every data datagram
// (ChaCha20-Poly1305 through OpenSSL, as the program does) and forwards each plaintext,
// in the order of the datagrams' counters, to a TCP sink. RECEIVERS threads take the
// datagrams in from the one socket and open them, a batch each at a time, as a server
// would use its cores; one more writes the plaintexts to the sink, counter after
// counter. Ends once it has taken in datagrams carrying EXPECT bytes, or when no
// datagram has come for a second after the first, and then prints what it did as one
// JSON line:
//   {"datagrams_opened": N, "datagrams_refused": N, "bytes_forwarded": N,
//    "first_at": S, "last_received_at": S, "last_at": S, "cpu_s": S}
// (the first data datagram taken in, the last taken in, the last byte written to the
// sink) with the times on CLOCK_MONOTONIC, as Python's time.monotonic() reads it.
//
//     tunnel_throughput_bench_far_end SINK_PORT EXPECT_BYTES [RECEIVE_BUFFER_MB]
// prints {"port": N, "public_key": B64} first, once listening.
//
// The other way, for the receiving direction of the near end:
//
//     tunnel_throughput_bench_far_end --send PATTERN_FILE BYTES RATE_MB_S [SEGMENT_BYTES]
// answers the hello and, once the first data datagram has come (the local program's
// connection announcing itself), sends BYTES of the file's bytes repeated, sealed in
// full datagrams with counters from 0 and the zero prefix, 16 sends at a time and
// paced to RATE_MB_S (UDP has no flow control: a far end that outruns the near end
// loses datagrams, and the local program's check fails). SEGMENT_BYTES (at most
// 65,507, the default) sets the datagrams' size; below 32,754 they leave as runs
// through segmentation offload, as many to a send as fit 65,507 bytes (64 at most),
// as a server that sends datagrams of a path's MTU would. Prints
//   {"bytes_sent": N, "first_at": S, "last_at": S, "cpu_s": S}
// (its first and last send) at the end.

#include "core/tunnel/tunnel_crypto.h"
#include "core/tunnel/tunnel_wire.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <optional>
#include <string_view>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace zephrin;
using namespace zephrin::tunnel;

namespace {

constexpr size_t BATCH = 16;
constexpr size_t RECEIVERS = 3;
// Enough that the receivers never wait for the writer to give a batch back.
constexpr size_t BATCHES = 64;
// Plaintexts the writer hands to one writev.
constexpr size_t WRITE_PIECES = 64;

double monotonic_seconds()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

double process_cpu_seconds()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](timeval value) { return double(value.tv_sec) + double(value.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The kernel's time of a datagram's arrival in the socket, on CLOCK_MONOTONIC: when
// the near end had delivered it, however long this process took to take it in.
double arrival_time(msghdr const& message)
{
    static double const realtime_ahead = [] {
        timespec real {};
        clock_gettime(CLOCK_REALTIME, &real);
        return double(real.tv_sec) + double(real.tv_nsec) / 1e9 - monotonic_seconds();
    }();
    for (auto* control = CMSG_FIRSTHDR(&message); control;
         control = CMSG_NXTHDR(const_cast<msghdr*>(&message), control)) {
        if (control->cmsg_level == SOL_SOCKET && control->cmsg_type == SCM_TIMESTAMPNS) {
            timespec stamp {};
            std::memcpy(&stamp, CMSG_DATA(control), sizeof stamp);
            return double(stamp.tv_sec) + double(stamp.tv_nsec) / 1e9 - realtime_ahead;
        }
    }
    return monotonic_seconds();
}

sockaddr_in loopback(uint16_t port)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

void write_all(int fd, std::span<iovec> pieces)
{
    while (!pieces.empty()) {
        ssize_t written = ::writev(fd, pieces.data(), static_cast<int>(pieces.size()));
        if (written < 0 && errno == EINTR)
            continue;
        VERIFY(written > 0);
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
}

// One receive's datagrams, opened in place. Back in the pool once the writer has
// written all of its plaintexts.
struct Batch {
    std::vector<uint8_t> slots = std::vector<uint8_t>(BATCH * RECEIVE_SIZE);
    std::array<iovec, BATCH> receives {};
    std::array<mmsghdr, BATCH> messages {};
    std::array<sockaddr_in, BATCH> senders {};
    // Room for each datagram's arrival time.
    std::array<std::array<char, CMSG_SPACE(sizeof(timespec))>, BATCH> controls {};
    std::atomic<size_t> unwritten = 0;
};

class BatchPool {
public:
    void put(Batch* batch)
    {
        std::lock_guard lock(m_mutex);
        m_batches.push_back(batch);
        m_changed.notify_one();
    }
    // Null once `done`, so that a writer held up by a lost datagram ends the run
    // rather than hanging it.
    Batch* take(std::atomic<bool> const& done)
    {
        std::unique_lock lock(m_mutex);
        while (m_batches.empty())
            if (!m_changed.wait_for(lock, std::chrono::milliseconds(100), [&] { return !m_batches.empty(); }) && done)
                return nullptr;
        auto* batch = m_batches.back();
        m_batches.pop_back();
        return batch;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Batch*> m_batches;
};

struct Piece {
    iovec plaintext;
    Batch* batch;
};

// The opened plaintexts, written to the sink in the order of their counters, which
// start at 0 with the key exchange.
class InOrder {
public:
    explicit InOrder(BatchPool& pool)
        : m_pool(pool)
    {
    }
    void add(std::span<std::pair<uint64_t, Piece> const> pieces)
    {
        std::lock_guard lock(m_mutex);
        for (auto const& [counter, piece] : pieces)
            m_pending.emplace(counter, piece);
        m_changed.notify_one();
    }
    void end()
    {
        std::lock_guard lock(m_mutex);
        m_ended = true;
        m_changed.notify_one();
    }
    // Writes until the end, and then what is in order; returns the time of the last write.
    double write_to(int sink, std::atomic<uint64_t>& forwarded)
    {
        double last_at = 0;
        std::vector<Piece> pieces;
        std::vector<iovec> plaintexts;
        while (true) {
            {
                std::unique_lock lock(m_mutex);
                m_changed.wait(lock, [&] { return next_is_ready() || m_ended; });
                if (!next_is_ready())
                    return last_at;
                pieces.clear();
                while (next_is_ready() && pieces.size() < WRITE_PIECES) {
                    pieces.push_back(m_pending.begin()->second);
                    m_pending.erase(m_pending.begin());
                    ++m_next;
                }
            }
            plaintexts.clear();
            for (auto const& piece : pieces)
                plaintexts.push_back(piece.plaintext);
            write_all(sink, plaintexts);
            last_at = monotonic_seconds();
            for (auto const& piece : pieces) {
                forwarded += piece.plaintext.iov_len;
                if (--piece.batch->unwritten == 0)
                    m_pool.put(piece.batch);
            }
        }
    }

private:
    bool next_is_ready() const { return !m_pending.empty() && m_pending.begin()->first == m_next; }

    BatchPool& m_pool;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<uint64_t, Piece> m_pending;
    uint64_t m_next = 0;
    bool m_ended = false;
};

void sleep_until(double at)
{
    timespec until {};
    until.tv_sec = static_cast<time_t>(at);
    until.tv_nsec = static_cast<long>((at - double(until.tv_sec)) * 1e9);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) { }
}

int send_main(char const* pattern_path, uint64_t const total, double const rate_mb_s, size_t const segment)
{
    VERIFY(segment > DATAGRAM_OVERHEAD && segment <= MAX_UDP_PAYLOAD);
    size_t const plaintext = segment - DATAGRAM_OVERHEAD;
    size_t const per_send = std::min<size_t>(MAX_UDP_PAYLOAD / segment, 64);
    std::vector<uint8_t> pattern;
    {
        FILE* file = std::fopen(pattern_path, "rb");
        VERIFY(file);
        uint8_t chunk[65536];
        for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, file)) > 0;)
            pattern.insert(pattern.end(), chunk, chunk + got);
        std::fclose(file);
        VERIFY(!pattern.empty());
    }
    int const fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int const buffer = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    auto address = loopback(0);
    VERIFY(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    auto pair = MUST(new_tunnel_key_pair());
    auto own_private = MUST(decode_key32(pair.private_key, "private key"));
    fmt::print("{{\"port\": {}, \"public_key\": \"{}\"}}\n", ntohs(address.sin_port), pair.public_key);
    std::fflush(stdout);

    std::vector<uint8_t> datagram(RECEIVE_SIZE);
    std::optional<SecretKey> key;
    // The hello, then the near end's first data datagram.
    while (true) {
        sockaddr_in sender {};
        socklen_t sender_length = sizeof sender;
        ssize_t got
            = ::recvfrom(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&sender), &sender_length);
        VERIFY(got >= 0 || errno == EINTR);
        if (got == static_cast<ssize_t>(HELLO_SIZE) && datagram[0] == 0 && datagram[1] == 0 && datagram[2] == 0
            && datagram[3] == 0) {
            SecretKey theirs(std::span<uint8_t const, KEY_SIZE>(datagram.data() + 4, KEY_SIZE));
            key = MUST(derive_session_key(MUST(x25519(own_private, theirs))));
            VERIFY(::connect(fd, reinterpret_cast<sockaddr*>(&sender), sender_length) == 0);
            VERIFY(::send(fd, datagram.data(), HELLO_SIZE, 0) == static_cast<ssize_t>(HELLO_SIZE));
            continue;
        }
        if (key && got > 0 && parse_datagram(std::span<uint8_t const>(datagram.data(), static_cast<size_t>(got))))
            break;
    }

    Aead aead(*key);
    std::vector<uint8_t> slots(BATCH * RECEIVE_SIZE);
    std::array<iovec, BATCH> datagrams {};
    std::array<mmsghdr, BATCH> messages {};
    struct alignas(cmsghdr) Control {
        std::array<char, CMSG_SPACE(sizeof(uint16_t))> bytes;
    };
    std::array<Control, BATCH> controls {};
    uint64_t sent = 0;
    uint64_t counter = 0;
    size_t offset = 0;
    double const first_at = monotonic_seconds();
    double last_at = first_at;
    while (sent < total) {
        size_t count = 0;
        for (; count < BATCH && sent < total; ++count) {
            uint8_t* const run = slots.data() + count * RECEIVE_SIZE;
            size_t length = 0;
            for (size_t in_run = 0; in_run < per_send && sent < total; ++in_run) {
                size_t const size = static_cast<size_t>(std::min<uint64_t>(plaintext, total - sent));
                uint8_t* slot = run + length;
                for (size_t filled = 0; filled < size;) {
                    size_t const piece = std::min(size - filled, pattern.size() - offset);
                    std::memcpy(slot + HEADER_SIZE + filled, pattern.data() + offset, piece);
                    filled += piece;
                    offset = (offset + piece) % pattern.size();
                }
                MUST(aead.seal(nonce_for(counter), std::span(slot + HEADER_SIZE, size), slot + HEADER_SIZE));
                write_header(slot, counter, size + TAG_SIZE);
                ++counter;
                sent += size;
                length += HEADER_SIZE + size + TAG_SIZE;
            }
            datagrams[count] = { run, length };
            messages[count] = {};
            messages[count].msg_hdr.msg_iov = &datagrams[count];
            messages[count].msg_hdr.msg_iovlen = 1;
            if (length > segment) {
                messages[count].msg_hdr.msg_control = controls[count].bytes.data();
                messages[count].msg_hdr.msg_controllen = controls[count].bytes.size();
                auto* control = CMSG_FIRSTHDR(&messages[count].msg_hdr);
                control->cmsg_level = SOL_UDP;
                control->cmsg_type = UDP_SEGMENT;
                control->cmsg_len = CMSG_LEN(sizeof(uint16_t));
                auto const size = static_cast<uint16_t>(segment);
                std::memcpy(CMSG_DATA(control), &size, sizeof size);
            }
        }
        for (size_t done = 0; done < count;) {
            int now = ::sendmmsg(fd, messages.data() + done, static_cast<unsigned>(count - done), 0);
            VERIFY(now > 0 || errno == EINTR);
            done += now > 0 ? static_cast<size_t>(now) : 0;
        }
        last_at = monotonic_seconds();
        if (rate_mb_s > 0)
            sleep_until(first_at + double(sent) / (rate_mb_s * 1024 * 1024));
    }
    fmt::print("{{\"bytes_sent\": {}, \"first_at\": {:.6f}, \"last_at\": {:.6f}, \"cpu_s\": {:.6f}}}\n", sent, first_at,
        last_at, process_cpu_seconds());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if ((argc == 5 || argc == 6) && std::string_view(argv[1]) == "--send")
        return send_main(
            argv[2], std::stoull(argv[3]), std::stod(argv[4]), argc == 6 ? std::stoul(argv[5]) : MAX_UDP_PAYLOAD);
    if (argc != 3 && argc != 4) {
        fmt::print(stderr,
            "usage: {0} SINK_PORT EXPECT_BYTES [RECEIVE_BUFFER_MB]\n"
            "       {0} --send PATTERN_FILE BYTES RATE_MB_S [SEGMENT_BYTES]\n",
            argv[0]);
        return 2;
    }
    auto const sink_port = static_cast<uint16_t>(std::stoi(argv[1]));
    uint64_t const expect = std::stoull(argv[2]);

    int const fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // UDP has no flow control: on a loaded machine the near end outruns this process
    // whenever the scheduler leaves it waiting, and what does not fit in the buffer is
    // lost. A buffer of a quarter GiB rides out those waits, so that what is measured
    // is the rate at which everything is opened and forwarded. The forced size needs
    // root; the plain one is capped by rmem_max.
    int size = (argc > 3 ? std::stoi(argv[3]) : 256) << 20;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    int const on = 1;
    VERIFY(::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0);
    // A receiver looks at the end of the run this often while nothing comes.
    timeval const wait { 0, 100'000 };
    VERIFY(::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) == 0);
    auto address = loopback(0);
    VERIFY(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    auto pair = MUST(new_tunnel_key_pair());
    auto own_private = MUST(decode_key32(pair.private_key, "private key"));
    fmt::print("{{\"port\": {}, \"public_key\": \"{}\"}}\n", ntohs(address.sin_port), pair.public_key);
    std::fflush(stdout);

    std::vector<std::unique_ptr<Batch>> batches;
    BatchPool pool;
    for (size_t i = 0; i < BATCHES; ++i) {
        batches.push_back(std::make_unique<Batch>());
        pool.put(batches.back().get());
    }
    InOrder in_order(pool);

    // The session key of the latest hello, and the sink's socket, made with the first.
    std::mutex key_lock;
    std::shared_ptr<SecretKey const> key;
    int sink = -1;
    std::condition_variable sink_made;

    std::atomic<uint64_t> opened = 0;
    std::atomic<uint64_t> refused = 0;
    std::atomic<uint64_t> carried = 0;
    std::atomic<uint64_t> forwarded = 0;
    std::atomic<bool> done = false;
    std::mutex times_lock;
    double first_at = 0;
    double received_at = 0;

    auto receive = [&] {
        std::shared_ptr<SecretKey const> own_key;
        std::unique_ptr<Aead> aead;
        std::vector<std::pair<uint64_t, Piece>> pieces;
        Batch* batch = nullptr;
        while (!done) {
            if (!batch && !(batch = pool.take(done)))
                break;
            for (size_t i = 0; i < BATCH; ++i) {
                batch->receives[i] = { batch->slots.data() + i * RECEIVE_SIZE, RECEIVE_SIZE };
                batch->messages[i].msg_hdr = {};
                batch->messages[i].msg_hdr.msg_iov = &batch->receives[i];
                batch->messages[i].msg_hdr.msg_iovlen = 1;
                batch->messages[i].msg_hdr.msg_name = &batch->senders[i];
                batch->messages[i].msg_hdr.msg_namelen = sizeof batch->senders[i];
                batch->messages[i].msg_hdr.msg_control = batch->controls[i].data();
                batch->messages[i].msg_hdr.msg_controllen = batch->controls[i].size();
            }
            // A blocking receive wakes one waiting receiver per datagram, where a poll
            // would wake them all, each wake on the near end's account.
            int count = ::recvmmsg(fd, batch->messages.data(), BATCH, MSG_WAITFORONE, nullptr);
            if (count <= 0) {
                std::lock_guard lock(times_lock);
                if (first_at > 0 && monotonic_seconds() - received_at > 1)
                    done = true;
                continue;
            }
            pieces.clear();
            double arrived = 0;
            uint64_t bytes = 0;
            for (size_t i = 0; i < static_cast<size_t>(count); ++i) {
                uint8_t* datagram = batch->slots.data() + i * RECEIVE_SIZE;
                size_t const received = batch->messages[i].msg_len;
                if (received == HELLO_SIZE && datagram[0] == 0 && datagram[1] == 0 && datagram[2] == 0
                    && datagram[3] == 0) {
                    SecretKey theirs(std::span<uint8_t const, KEY_SIZE>(datagram + 4, KEY_SIZE));
                    std::lock_guard lock(key_lock);
                    key = std::make_shared<SecretKey const>(
                        MUST(derive_session_key(MUST(x25519(own_private, theirs)))));
                    if (sink < 0) {
                        int stream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                        auto target = loopback(sink_port);
                        VERIFY(::connect(stream, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0);
                        sink = stream;
                        sink_made.notify_all();
                    }
                    ::sendto(fd, datagram, HELLO_SIZE, 0, reinterpret_cast<sockaddr*>(&batch->senders[i]),
                        batch->messages[i].msg_hdr.msg_namelen);
                    continue;
                }
                auto frame = parse_datagram(std::span<uint8_t const>(datagram, received));
                if (!frame)
                    continue;
                if (!aead || own_key != key) {
                    std::lock_guard lock(key_lock);
                    if (!key)
                        continue;
                    own_key = key;
                    aead = std::make_unique<Aead>(*own_key);
                }
                bytes += frame->sealed.size() - TAG_SIZE;
                arrived = std::max(arrived, arrival_time(batch->messages[i].msg_hdr));
                auto* plaintext = const_cast<uint8_t*>(frame->sealed.data());
                if (!aead->open(frame->nonce, frame->sealed, plaintext)) {
                    ++refused;
                    continue;
                }
                ++opened;
                pieces.push_back({ frame->counter, Piece { { plaintext, frame->sealed.size() - TAG_SIZE }, batch } });
            }
            if (bytes > 0) {
                std::lock_guard lock(times_lock);
                received_at = std::max(received_at, arrived);
                if (first_at == 0)
                    first_at = arrived;
            }
            if (carried += bytes; carried >= expect)
                done = true;
            if (pieces.empty())
                continue;
            batch->unwritten = pieces.size();
            in_order.add(pieces);
            batch = nullptr;
        }
        if (batch)
            pool.put(batch);
    };
    std::vector<std::thread> receivers;
    for (size_t i = 0; i < RECEIVERS; ++i)
        receivers.emplace_back(receive);
    double last_at = 0;
    std::thread writer([&] {
        {
            std::unique_lock lock(key_lock);
            sink_made.wait(lock, [&] { return sink >= 0 || done; });
        }
        if (sink >= 0)
            last_at = in_order.write_to(sink, forwarded);
    });
    for (auto& receiver : receivers)
        receiver.join();
    in_order.end();
    {
        std::lock_guard lock(key_lock);
        sink_made.notify_all();
    }
    writer.join();
    if (sink >= 0)
        ::close(sink);
    fmt::print("{{\"datagrams_opened\": {}, \"datagrams_refused\": {}, \"bytes_forwarded\": {}, \"first_at\": {:.6f}, "
               "\"last_received_at\": {:.6f}, \"last_at\": {:.6f}, \"cpu_s\": {:.6f}}}\n",
        opened.load(), refused.load(), forwarded.load(), first_at, received_at, last_at, process_cpu_seconds());
    return 0;
}
