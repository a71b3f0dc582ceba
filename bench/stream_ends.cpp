// The two ends of bench/tunnel_vs_socat.py's streams, in C++ so that the core they share
// is never what limits a forwarder: a client that writes a pattern and a sink that
// checks every byte of it.
//
//     stream_ends client PATTERN_FILE HOST PORT BYTES [PACE_MB_S]
//         connects, prints {"start": S} (the connect, on CLOCK_MONOTONIC), writes BYTES of
//         the file's bytes repeated in 1 MiB writes (paced to PACE_MB_S when given and
//         not 0), then closes.
//     stream_ends sink PATTERN_FILE HOST EXPECT_BYTES
//         listens on HOST, prints {"port": N}, takes one connection and reads it to its
//         end.
//     stream_ends sink-connect PATTERN_FILE PORT EXPECT_BYTES
//         connects to 127.0.0.1:PORT, writes one byte that announces it, and reads until
//         EXPECT_BYTES have come, the stream ends, or nothing has come for two seconds.
//
// A sink compares each read with the pattern where it should stand (the pattern's period
// is no multiple of any read or datagram size, so a byte lost, doubled, moved or changed
// shows), and prints one line:
//   {"bytes": N, "wrong_at": OFFSET|null, "last_at": S, "beyond": {...}|null}
// where last_at is the kernel's time of arrival of the last byte on CLOCK_MONOTONIC, and
// "beyond", for a stream longer than EXPECT_BYTES, says how much more came, whether it
// goes on with the pattern (a stream read or sent on too far) or not (bytes of something
// else), and its first bytes in hex.

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t BLOCK = 1 << 20;

[[noreturn]] void fail(char const* what)
{
    std::fprintf(stderr, "stream_ends: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

double monotonic_seconds()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

double realtime_ahead()
{
    timespec real {};
    clock_gettime(CLOCK_REALTIME, &real);
    return double(real.tv_sec) + double(real.tv_nsec) / 1e9 - monotonic_seconds();
}

// The pattern's period, with its first block repeated after it, so that any block that
// starts within one period is one slice.
struct Pattern {
    std::vector<uint8_t> bytes;
    size_t period = 0;

    explicit Pattern(char const* path)
    {
        FILE* file = std::fopen(path, "rb");
        if (!file)
            fail(path);
        uint8_t chunk[65536];
        for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, file)) > 0;)
            bytes.insert(bytes.end(), chunk, chunk + got);
        std::fclose(file);
        period = bytes.size();
        if (period == 0) {
            errno = EINVAL;
            fail("an empty pattern");
        }
        for (size_t i = 0; i < BLOCK; ++i)
            bytes.push_back(bytes[i % period]);
    }

    uint8_t const* at(uint64_t offset) const { return bytes.data() + offset % period; }
};

sockaddr_in address_of(char const* host, uint16_t port)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (::inet_pton(AF_INET, host, &address.sin_addr) != 1) {
        errno = EINVAL;
        fail(host);
    }
    return address;
}

int connect_to(char const* host, uint16_t port)
{
    auto address = address_of(host, port);
    // A forwarder that accepts once is not probed: the connect is retried until it listens.
    for (int attempt = 0; attempt < 500; ++attempt) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            fail("socket");
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            return fd;
        int const error = errno;
        ::close(fd);
        if (error != ECONNREFUSED) {
            errno = error;
            fail("connect");
        }
        usleep(10'000);
    }
    fail("nothing listens");
}

void sleep_until(double at)
{
    timespec until {};
    until.tv_sec = static_cast<time_t>(at);
    until.tv_nsec = static_cast<long>((at - double(until.tv_sec)) * 1e9);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) { }
}

int client_main(Pattern const& pattern, char const* host, uint16_t port, uint64_t total, double pace)
{
    double const start = monotonic_seconds();
    int fd = connect_to(host, port);
    std::printf("{\"start\": %.6f}\n", start);
    std::fflush(stdout);
    uint64_t sent = 0;
    for (uint64_t block = 0; sent < total; ++block) {
        size_t const size = static_cast<size_t>(std::min<uint64_t>(BLOCK, total - sent));
        for (size_t written = 0; written < size;) {
            ssize_t n = ::write(fd, pattern.at(sent + written), size - written);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                fail("write");
            written += static_cast<size_t>(n);
        }
        sent += size;
        if (pace > 0)
            sleep_until(start + double(block + 1) / pace);
    }
    ::close(fd);
    return 0;
}

int sink_main(Pattern const& pattern, int fd, uint64_t expect, bool until_expected)
{
    int const on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0)
        fail("SO_TIMESTAMPNS");
    double const ahead = realtime_ahead();
    std::vector<uint8_t> block(BLOCK);
    uint64_t total = 0;
    std::optional<uint64_t> wrong_at;
    double last_at = monotonic_seconds();
    // What came beyond EXPECT_BYTES: how much, whether it goes on with the pattern, and
    // its first bytes.
    uint64_t beyond = 0;
    bool beyond_continues = true;
    std::string beyond_hex;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    while (!until_expected || total < expect) {
        iovec part { block.data(), block.size() };
        msghdr message {};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        ssize_t got = ::recvmsg(fd, &message, 0);
        if (got < 0 && errno == EINTR)
            continue;
        // The receiving direction's time-out: nothing came for two seconds.
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (got < 0)
            fail("recv");
        if (got == 0)
            break;
        for (auto* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_TIMESTAMPNS) {
                timespec stamp {};
                std::memcpy(&stamp, CMSG_DATA(header), sizeof stamp);
                last_at = double(stamp.tv_sec) + double(stamp.tv_nsec) / 1e9 - ahead;
            }
        }
        auto const size = static_cast<size_t>(got);
        uint8_t const* expected = pattern.at(total);
        if (!wrong_at && std::memcmp(block.data(), expected, size) != 0) {
            size_t i = 0;
            while (block[i] == expected[i])
                ++i;
            // Bytes past the stream's end that go on with the pattern are no fault of
            // the bytes before them; they are reported below.
            if (total + i < expect)
                wrong_at = total + i;
            else
                beyond_continues = false;
        }
        if (total + size > expect) {
            size_t const first = total >= expect ? 0 : static_cast<size_t>(expect - total);
            beyond += size - first;
            for (size_t i = first; i < size && beyond_hex.size() < 128; ++i) {
                char digits[3];
                std::snprintf(digits, sizeof digits, "%02x", block[i]);
                beyond_hex += digits;
            }
        }
        total += size;
    }
    ::close(fd);
    std::printf("{\"bytes\": %llu, \"wrong_at\": ", static_cast<unsigned long long>(total));
    if (wrong_at)
        std::printf("%llu", static_cast<unsigned long long>(*wrong_at));
    else
        std::printf("null");
    std::printf(", \"last_at\": %.6f, \"beyond\": ", last_at);
    if (beyond > 0)
        std::printf("{\"bytes\": %llu, \"continues_pattern\": %s, \"first_hex\": \"%s\"}",
            static_cast<unsigned long long>(beyond), beyond_continues ? "true" : "false", beyond_hex.c_str());
    else
        std::printf("null");
    std::printf("}\n");
    return 0;
}

int listen_and_sink(Pattern const& pattern, char const* host, uint64_t expect)
{
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0)
        fail("socket");
    auto address = address_of(host, 0);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0)
        fail("listen");
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    std::printf("{\"port\": %u}\n", ntohs(address.sin_port));
    std::fflush(stdout);
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        fail("accept");
    ::close(listener);
    return sink_main(pattern, fd, expect, false);
}

int connect_and_sink(Pattern const& pattern, uint16_t port, uint64_t expect)
{
    int fd = connect_to("127.0.0.1", port);
    // A kernel time-out keeps the socket blocking.
    timeval const wait { 2, 0 };
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0)
        fail("SO_RCVTIMEO");
    char const announce = 0;
    if (::write(fd, &announce, 1) != 1)
        fail("write");
    return sink_main(pattern, fd, expect, true);
}

} // namespace

int main(int argc, char** argv)
{
    std::string_view const mode = argc > 1 ? argv[1] : "";
    if (mode == "client" && (argc == 6 || argc == 7)) {
        Pattern pattern(argv[2]);
        return client_main(pattern, argv[3], static_cast<uint16_t>(std::stoi(argv[4])), std::stoull(argv[5]),
            argc == 7 ? std::stod(argv[6]) : 0);
    }
    if (mode == "sink" && argc == 5) {
        Pattern pattern(argv[2]);
        return listen_and_sink(pattern, argv[3], std::stoull(argv[4]));
    }
    if (mode == "sink-connect" && argc == 5) {
        Pattern pattern(argv[2]);
        return connect_and_sink(pattern, static_cast<uint16_t>(std::stoi(argv[3])), std::stoull(argv[4]));
    }
    std::fprintf(stderr,
        "usage: %s client PATTERN_FILE HOST PORT BYTES [PACE_MB_S]\n"
        "       %s sink PATTERN_FILE HOST EXPECT_BYTES\n"
        "       %s sink-connect PATTERN_FILE PORT EXPECT_BYTES\n",
        argv[0], argv[0], argv[0]);
    return 2;
}
