// The least a near end of the tunnel can do, for bench/tunnel_vs_socat.py --bare: one
// thread with blocking calls and no runtime reads what the local program sends, 1 MiB
// at a time, seals it into datagrams of the tunnel's format and sends them, with the
// program's own cipher and wire code. Its CPU time per GB is the floor of the work
// itself (a TCP read, a seal and a UDP send of every byte) that the program's tunnel
// can approach but not pass, whatever its threads do.
//
//     tunnel_bare_near_end PEER_PORT PEER_PUBLIC_KEY [SEGMENT_BYTES]
//
// as tunnel_throughput_bench: prints {"proxy": "127.0.0.1:N"} once the key exchange is
// done, takes one connection, and ends when its standard input closes. SEGMENT_BYTES
// (at most 65,507, the default) sets the datagrams' size; below 32,754 the datagrams
// leave through UDP segmentation offload, as many to a send as fit the 65,507 bytes
// the kernel takes in one (a UDP_SEGMENT control message), to measure what that saves.

#include "core/tunnel/tunnel_crypto.h"
#include "core/tunnel/tunnel_wire.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <string>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

using namespace zephrin;
using namespace zephrin::tunnel;

namespace {

constexpr size_t READ_BYTES = 1 << 20;

sockaddr_in loopback(uint16_t port)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3 && argc != 4) {
        fmt::print(stderr, "usage: {} PEER_PORT PEER_PUBLIC_KEY [SEGMENT_BYTES]\n", argv[0]);
        return 2;
    }
    size_t const segment = argc > 3 ? std::stoul(argv[3]) : MAX_UDP_PAYLOAD;
    VERIFY(segment > DATAGRAM_OVERHEAD && segment <= MAX_UDP_PAYLOAD);
    size_t const plaintext = segment - DATAGRAM_OVERHEAD;
    size_t const per_send = MAX_UDP_PAYLOAD / segment;

    auto own = MUST(new_tunnel_key_pair());
    auto own_private = MUST(decode_key32(own.private_key, "private key"));
    auto peer_public = MUST(decode_key32(argv[2], "peer public key"));
    auto const key = MUST(derive_session_key(MUST(x25519(own_private, peer_public))));
    Aead aead(key);

    int const udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int const buffer = 4 << 20;
    ::setsockopt(udp, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    auto peer = loopback(static_cast<uint16_t>(std::stoi(argv[1])));
    VERIFY(::connect(udp, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0);
    auto const public_key = MUST(decode_key32(own.public_key, "public key"));
    auto hello = build_hello(std::string_view(reinterpret_cast<char const*>(public_key.bytes().data()), KEY_SIZE));
    VERIFY(::send(udp, hello->data(), hello->size(), 0) == static_cast<ssize_t>(hello->size()));
    std::array<uint8_t, HELLO_SIZE> reply {};
    VERIFY(::recv(udp, reply.data(), reply.size(), 0) > 0);

    int const listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto local = loopback(0);
    VERIFY(::bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0);
    VERIFY(::listen(listener, 1) == 0);
    socklen_t length = sizeof local;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&local), &length);
    fmt::print("{{\"proxy\": \"127.0.0.1:{}\"}}\n", ntohs(local.sin_port));
    std::fflush(stdout);
    int const stream = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    VERIFY(stream >= 0);

    // The datagrams lie back to back, so that a run of them is one GSO send.
    size_t const count = (READ_BYTES + plaintext - 1) / plaintext;
    std::vector<uint8_t> bytes(count * segment);
    std::vector<iovec> reads(count);
    for (size_t i = 0; i < count; ++i)
        reads[i] = { bytes.data() + i * segment + HEADER_SIZE, plaintext };
    size_t const sends_most = (count + per_send - 1) / per_send;
    std::vector<iovec> datagrams(sends_most);
    std::vector<mmsghdr> messages(sends_most);
    std::vector<std::array<char, CMSG_SPACE(sizeof(uint16_t))>> controls(sends_most);
    uint64_t counter = 0;
    while (true) {
        ssize_t read = ::readv(stream, reads.data(), static_cast<int>(count));
        if (read < 0 && errno == EINTR)
            continue;
        if (read <= 0)
            break;
        auto const total = static_cast<size_t>(read);
        size_t const filled = (total + plaintext - 1) / plaintext;
        for (size_t i = 0; i < filled; ++i) {
            size_t const chunk = std::min(total - i * plaintext, plaintext);
            uint8_t* datagram = bytes.data() + i * segment;
            MUST(aead.seal(nonce_for(counter), std::span(datagram + HEADER_SIZE, chunk), datagram + HEADER_SIZE));
            write_header(datagram, counter, chunk + TAG_SIZE);
            ++counter;
        }
        size_t const end = (filled - 1) * segment + total - (filled - 1) * plaintext + DATAGRAM_OVERHEAD;
        size_t sends = 0;
        for (size_t first = 0; first < filled; first += per_send, ++sends) {
            size_t const from = first * segment;
            size_t const to = std::min(end, (first + per_send) * segment);
            datagrams[sends] = { bytes.data() + from, to - from };
            messages[sends] = {};
            messages[sends].msg_hdr.msg_iov = &datagrams[sends];
            messages[sends].msg_hdr.msg_iovlen = 1;
            if (to - from > segment) {
                messages[sends].msg_hdr.msg_control = controls[sends].data();
                messages[sends].msg_hdr.msg_controllen = controls[sends].size();
                auto* control = CMSG_FIRSTHDR(&messages[sends].msg_hdr);
                control->cmsg_level = SOL_UDP;
                control->cmsg_type = UDP_SEGMENT;
                control->cmsg_len = CMSG_LEN(sizeof(uint16_t));
                auto const size = static_cast<uint16_t>(segment);
                std::memcpy(CMSG_DATA(control), &size, sizeof size);
            }
        }
        for (size_t sent = 0; sent < sends;) {
            int done = ::sendmmsg(udp, messages.data() + sent, static_cast<unsigned>(sends - sent), 0);
            if (done < 0 && errno == EINTR)
                continue;
            if (done <= 0) {
                fmt::print(stderr, "UDP send failed: {}\n", std::strerror(errno));
                return 1;
            }
            sent += static_cast<size_t>(done);
        }
    }
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) > 0) { }
    return 0;
}
