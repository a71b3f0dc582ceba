#pragma once

#include "base/error.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// The tunnel's bytes on the wire: the key-exchange hello, data and keepalive
// datagrams, the receiver's replay window, and the literal socket addresses a
// configuration names its peer by. Pure functions; no sockets here.
//
// A data datagram, the same in both directions (integers big-endian):
//   0..3   L = 12 + length of the sealed payload
//   4..15  nonce: four zero bytes, then the sender's 64-bit counter
//   16..   ChaCha20-Poly1305 ciphertext and 16-byte tag, no associated data
// Both ends count from 0 under the one session key both derive, so the two directions
// draw nonces from the same space; that is the format both ends speak and cannot be
// changed from one side.
namespace zephrin::tunnel {

inline constexpr size_t HELLO_SIZE = 36;
inline constexpr size_t HEADER_SIZE = 16;
inline constexpr size_t DATAGRAM_OVERHEAD = 32; // header and tag
inline constexpr size_t MIN_DATAGRAM = DATAGRAM_OVERHEAD + 1;
// The largest UDP payload over IPv4, and so the most plaintext one datagram carries.
inline constexpr size_t MAX_UDP_PAYLOAD = 65507;
inline constexpr size_t MAX_PLAINTEXT = MAX_UDP_PAYLOAD - DATAGRAM_OVERHEAD;
inline constexpr size_t TCP_READ_SIZE = 65536;
inline constexpr size_t RECEIVE_SIZE = TCP_READ_SIZE + DATAGRAM_OVERHEAD;
inline constexpr uint8_t KEEPALIVE_BYTE = 0x00;

// Four zero bytes and the public key; a key shorter than 32 bytes leaves zeros after
// it. None for a longer one, which does not fit.
std::optional<std::array<uint8_t, HELLO_SIZE>> build_hello(std::string_view public_key);

// The nonce of an outgoing datagram.
std::array<uint8_t, 12> nonce_for(uint64_t counter);

// Writes the 16-byte header for a sealed payload of `sealed_size` bytes.
void write_header(uint8_t* out, uint64_t counter, size_t sealed_size);

// What a received datagram holds when it passes the framing tests (at least 33 bytes,
// L >= 13, L + 4 within what arrived; bytes after L + 4 are ignored).
struct ReceivedFrame {
    std::span<uint8_t const, 12> nonce;
    std::span<uint8_t const> sealed;
    uint64_t counter;
};
std::optional<ReceivedFrame> parse_datagram(std::span<uint8_t const> datagram);

// The receiver's sliding window of counters it has accepted (RFC 6479): a bitmap of
// 64-bit blocks, so a counter far behind the newest, or one seen already, is refused.
// A counter is marked only once its datagram authenticated, so a forged datagram
// cannot burn a counter. Not thread-safe.
class ReplayWindow {
public:
    static constexpr size_t BLOCKS = 32;
    // Counters this far behind the newest are still accepted once.
    static constexpr uint64_t SIZE = (BLOCKS - 1) * 64;

    // Whether a datagram with this counter may be delivered.
    bool may_accept(uint64_t counter) const;
    // Records an authenticated counter; false when it had been accepted already.
    bool mark(uint64_t counter);

private:
    std::array<uint64_t, BLOCKS> m_bitmap {};
    uint64_t m_newest = 0;
    bool m_any = false;
};

// A literal socket address: "a.b.c.d:port" or "[v6]:port" (with an optional numeric
// scope after "%"); never a host name. The error text is "invalid socket address
// syntax".
struct SocketAddress {
    bool v6 = false;
    std::array<uint8_t, 16> address {};
    uint32_t scope_id = 0;
    uint16_t port = 0;
};
ErrorOr<SocketAddress> parse_socket_address(std::string_view text);

// RFC 3339 in UTC with "+00:00" and no, 3, 6 or 9 fractional digits, as the value
// needs; the wall clock's now by default.
std::string rfc3339_now();
std::string rfc3339_utc(int64_t seconds, uint32_t nanoseconds);

} // namespace zephrin::tunnel
