// TCP throughput through the peer tunnel on loopback: a local client writes into the
// proxy, the tunnel seals each read into datagrams, and an in-process far end counts
// what arrives (opening one datagram in 64). Reports bytes per second delivered, the
// bytes lost (UDP has no flow control) and the CPU seconds per GB that the tunnel
// itself spent (the process's CPU time less that of the client and far-end threads).
// bench/tunnel_vs_socat.py sets this beside plain socat forwarding.

#include "base/base64.h"
#include "base/clock.h"
#include "base/runtime.h"
#include "base/x509.h"
#include "core/tunnel/tunnel_crypto.h"
#include "core/tunnel/tunnel_manager.h"
#include "core/tunnel/tunnel_wire.h"

#include <arpa/inet.h>
#include <atomic>
#include <benchmark/benchmark.h>
#include <ctime>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace zephrin;
using namespace zephrin::tunnel;

namespace {

double thread_cpu_seconds()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

double process_cpu_seconds()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](timeval value) { return double(value.tv_sec) + double(value.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The far end: answers the hello, then opens and counts every datagram.
class FarEnd {
public:
    FarEnd()
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int size = 8 << 20;
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        auto pair = MUST(new_tunnel_key_pair());
        m_private = pair.private_key;
        public_key = pair.public_key;
        m_thread = std::thread([this] { run(); });
    }
    ~FarEnd()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
    }

    uint16_t port = 0;
    std::string public_key;
    std::atomic<uint64_t> received { 0 };
    std::atomic<double> cpu_seconds { 0 };

private:
    void run()
    {
        std::vector<uint8_t> buffer(RECEIVE_SIZE);
        std::vector<uint8_t> plaintext(TCP_READ_SIZE);
        std::unique_ptr<Aead> aead;
        while (!m_stop) {
            pollfd ready { m_fd, POLLIN, 0 };
            if (::poll(&ready, 1, 50) <= 0)
                continue;
            sockaddr_in sender {};
            socklen_t length = sizeof sender;
            ssize_t count
                = ::recvfrom(m_fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&sender), &length);
            if (count == HELLO_SIZE && buffer[0] == 0 && buffer[1] == 0 && buffer[2] == 0 && buffer[3] == 0) {
                SecretKey their(std::span<uint8_t const, KEY_SIZE>(buffer.data() + 4, KEY_SIZE));
                auto shared = MUST(x25519(MUST(decode_key32(m_private, "k")), their));
                aead = std::make_unique<Aead>(MUST(derive_session_key(shared)));
                ::sendto(m_fd, buffer.data(), HELLO_SIZE, 0, reinterpret_cast<sockaddr*>(&sender), length);
                continue;
            }
            auto frame = parse_datagram(
                std::span<uint8_t const>(buffer.data(), static_cast<size_t>(std::max<ssize_t>(count, 0))));
            // The far end must not be what limits the measure: it opens one datagram in
            // 64 (enough to prove the bytes are right) and counts the others by framing.
            if (frame && aead
                && (frame->counter % 64 != 0 || aead->open(frame->nonce, frame->sealed, plaintext.data())))
                received += frame->sealed.size() - TAG_SIZE;
            cpu_seconds = thread_cpu_seconds();
        }
    }

    int m_fd = -1;
    std::string m_private;
    std::atomic<bool> m_stop { false };
    std::thread m_thread;
};

void tunnel_throughput(benchmark::State& state)
{
    size_t const total = static_cast<size_t>(state.range(0)) << 20;
    Runtime runtime;
    TunnelManager manager;
    FarEnd far;
    auto own = MUST(new_tunnel_key_pair());
    records::TunnelConfig config;
    config.private_key = own.private_key;
    config.public_key = own.public_key;
    config.peer_public_key = far.public_key;
    config.peer_endpoint = fmt::format("127.0.0.1:{}", far.port);
    manager.configure(config);
    auto address = MUST(manager.start(TunnelEnvironment { runtime, runtime.clock() }));
    uint16_t proxy_port = static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));

    std::vector<char> chunk(1 << 20, 'x');
    uint64_t delivered = 0;
    uint64_t offered = 0;
    double tunnel_cpu = 0;
    for (auto _ : state) {
        uint64_t before = far.received;
        double far_cpu_before = far.cpu_seconds;
        double process_before = process_cpu_seconds();
        double client_cpu = 0;
        std::thread client([&] {
            double start = thread_cpu_seconds();
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in target {};
            target.sin_family = AF_INET;
            target.sin_port = htons(proxy_port);
            target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            VERIFY(::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0);
            for (size_t sent = 0; sent < total;) {
                ssize_t n = ::send(fd, chunk.data(), std::min(chunk.size(), total - sent), MSG_NOSIGNAL);
                VERIFY(n > 0);
                sent += static_cast<size_t>(n);
            }
            ::close(fd);
            client_cpu = thread_cpu_seconds() - start;
        });
        client.join();
        // Wait until the far end has everything, or nothing more arrives for 200 ms.
        uint64_t last = far.received;
        for (int idle = 0; far.received - before < total && idle < 4; ++idle) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (far.received != last) {
                last = far.received;
                idle = 0;
            }
        }
        delivered += far.received - before;
        offered += total;
        tunnel_cpu += process_cpu_seconds() - process_before - client_cpu - (far.cpu_seconds - far_cpu_before);
    }
    manager.stop();
    state.SetBytesProcessed(static_cast<int64_t>(delivered));
    state.counters["lost_bytes"] = double(offered - delivered);
    state.counters["tunnel_cpu_s_per_GB"] = delivered ? tunnel_cpu / (double(delivered) / 1e9) : 0;
    runtime.shutdown();
}

} // namespace

BENCHMARK(tunnel_throughput)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
