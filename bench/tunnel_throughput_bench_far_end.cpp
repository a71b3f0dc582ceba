// The far end of the tunnel benchmark, in C++ so that it is not what limits the
// measure: answers the hello, opens every data datagram (ChaCha20-Poly1305 through
// OpenSSL, as the program does) and forwards each plaintext, in order, to a TCP sink.
// Two threads: one receives and opens, the other writes to the sink. Ends once it has forwarded EXPECT bytes, or when
// no datagram has come for a second after the first, and then prints what it did as one JSON line:
//   {"datagrams_opened": N, "datagrams_refused": N, "bytes_forwarded": N,
//    "first_at": S, "last_at": S, "cpu_s": S}
// with the times on CLOCK_MONOTONIC, as Python's time.monotonic() reads it.
//
//     tunnel_throughput_bench_far_end SINK_PORT EXPECT_BYTES [RECEIVE_BUFFER_MB]
// prints {"port": N, "public_key": B64} first, once listening.

#include "core/tunnel/tunnel_crypto.h"
#include "core/tunnel/tunnel_wire.h"

#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <fmt/format.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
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

// One receive's datagrams, opened in place, and the plaintexts to write.
struct Batch {
    std::vector<uint8_t> slots = std::vector<uint8_t>(BATCH * RECEIVE_SIZE);
    std::array<iovec, BATCH> receives {};
    std::array<mmsghdr, BATCH> messages {};
    std::array<iovec, BATCH> plaintexts {};
    size_t pieces = 0;
};

constexpr size_t BATCHES_IN_FLIGHT = 8;

class BatchQueue {
public:
    void push(Batch* batch)
    {
        std::lock_guard lock(m_mutex);
        m_batches.push_back(batch);
        m_changed.notify_one();
    }
    Batch* pop()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return !m_batches.empty(); });
        auto* batch = m_batches.front();
        m_batches.pop_front();
        return batch;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Batch*> m_batches;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3 && argc != 4) {
        fmt::print(stderr, "usage: {} SINK_PORT EXPECT_BYTES [RECEIVE_BUFFER_MB]\n", argv[0]);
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
    auto address = loopback(0);
    VERIFY(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    auto pair = MUST(new_tunnel_key_pair());
    auto own_private = MUST(decode_key32(pair.private_key, "private key"));
    fmt::print("{{\"port\": {}, \"public_key\": \"{}\"}}\n", ntohs(address.sin_port), pair.public_key);
    std::fflush(stdout);

    // Two threads, as a server would use its cores: one takes the datagrams in and
    // opens them, the other writes the plaintexts to the sink in the order they came.
    std::vector<std::unique_ptr<Batch>> batches;
    BatchQueue free_batches;
    BatchQueue full_batches;
    for (size_t i = 0; i < BATCHES_IN_FLIGHT; ++i) {
        batches.push_back(std::make_unique<Batch>());
        free_batches.push(batches.back().get());
    }
    std::atomic<int> sink = -1;
    double last_at = 0;
    std::thread writer([&] {
        while (auto* batch = full_batches.pop()) {
            write_all(sink, std::span(batch->plaintexts.data(), batch->pieces));
            last_at = monotonic_seconds();
            free_batches.push(batch);
        }
    });
    std::array<sockaddr_in, BATCH> senders {};
    std::unique_ptr<Aead> aead;
    uint64_t opened = 0;
    uint64_t refused = 0;
    uint64_t forwarded = 0;
    double first_at = 0;
    while (forwarded < expect) {
        pollfd ready { fd, POLLIN, 0 };
        if (::poll(&ready, 1, 1000) == 0) {
            if (first_at > 0)
                break;
            continue;
        }
        auto* batch = free_batches.pop();
        for (size_t i = 0; i < BATCH; ++i) {
            batch->receives[i] = { batch->slots.data() + i * RECEIVE_SIZE, RECEIVE_SIZE };
            batch->messages[i].msg_hdr = {};
            batch->messages[i].msg_hdr.msg_iov = &batch->receives[i];
            batch->messages[i].msg_hdr.msg_iovlen = 1;
            batch->messages[i].msg_hdr.msg_name = &senders[i];
            batch->messages[i].msg_hdr.msg_namelen = sizeof senders[i];
        }
        int count = ::recvmmsg(fd, batch->messages.data(), BATCH, MSG_DONTWAIT, nullptr);
        batch->pieces = 0;
        for (size_t i = 0; i < static_cast<size_t>(std::max(count, 0)); ++i) {
            uint8_t* datagram = batch->slots.data() + i * RECEIVE_SIZE;
            size_t const received = batch->messages[i].msg_len;
            if (received == HELLO_SIZE && datagram[0] == 0 && datagram[1] == 0 && datagram[2] == 0
                && datagram[3] == 0) {
                SecretKey theirs(std::span<uint8_t const, KEY_SIZE>(datagram + 4, KEY_SIZE));
                aead = std::make_unique<Aead>(MUST(derive_session_key(MUST(x25519(own_private, theirs)))));
                ::sendto(fd, datagram, HELLO_SIZE, 0, reinterpret_cast<sockaddr*>(&senders[i]),
                    batch->messages[i].msg_hdr.msg_namelen);
                if (sink < 0) {
                    int stream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                    auto target = loopback(sink_port);
                    VERIFY(::connect(stream, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0);
                    sink = stream;
                }
                continue;
            }
            auto frame = parse_datagram(std::span<uint8_t const>(datagram, received));
            if (!frame || !aead)
                continue;
            auto* plaintext = const_cast<uint8_t*>(frame->sealed.data());
            if (!aead->open(frame->nonce, frame->sealed, plaintext)) {
                ++refused;
                continue;
            }
            ++opened;
            batch->plaintexts[batch->pieces++] = { plaintext, frame->sealed.size() - TAG_SIZE };
            forwarded += frame->sealed.size() - TAG_SIZE;
        }
        if (batch->pieces == 0) {
            free_batches.push(batch);
            continue;
        }
        if (first_at == 0)
            first_at = monotonic_seconds();
        full_batches.push(batch);
    }
    full_batches.push(nullptr);
    writer.join();
    if (sink >= 0)
        ::close(sink);
    fmt::print("{{\"datagrams_opened\": {}, \"datagrams_refused\": {}, \"bytes_forwarded\": {}, \"first_at\": {:.6f}, "
               "\"last_at\": {:.6f}, \"cpu_s\": {:.6f}}}\n",
        opened, refused, forwarded, first_at, last_at, process_cpu_seconds());
    return 0;
}
