#pragma once

#include "base/error.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct msghdr;

// The tunnel's bytes on the wire: the key-exchange hello, data and keepalive
// datagrams, the receiver's replay window, and the literal socket addresses a
// configuration names its peer by. Pure functions; no sockets here.
//
// A data datagram, the same in both directions (integers big-endian):
//   0..3   L = 12 + length of the sealed payload
//   4..15  nonce: the sender's 32-bit prefix, then its 64-bit counter
//   16..   ChaCha20-Poly1305 ciphertext and 16-byte tag, no associated data
// Both ends count from 0 under the one session key both derive, and the same static
// keys give the same session key on every run. The receiver opens the 12 nonce bytes
// as they stand, so the prefix is ours to choose: each run draws a random one for its
// sends, with its top bit fixed by direction (set on the side with the lower public
// key, clear on the other), so the two directions and two runs never share a nonce.
// A far end that keeps the four zero bytes still opens ours, and we open its.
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

inline constexpr uint32_t DIRECTION_BIT = 0x8000'0000;
// The prefix of a far end that keeps the four zero bytes.
inline constexpr uint32_t ZERO_PREFIX = 0;

// The nonce of an outgoing datagram.
std::array<uint8_t, 12> nonce_for(uint64_t counter, uint32_t prefix = ZERO_PREFIX);

// Writes the 16-byte header for a sealed payload of `sealed_size` bytes.
void write_header(uint8_t* out, uint64_t counter, size_t sealed_size, uint32_t prefix = ZERO_PREFIX);

enum class LowerKey {
    Ours, // our public key sorts first (bytewise): our prefixes carry the direction bit
    Theirs, // theirs sorts first or equals ours: our prefixes leave the bit clear
};
LowerKey lower_key(std::span<uint8_t const> own_public_key, std::span<uint8_t const> peer_public_key);

// A run's own prefix from 32 random bits: the direction bit forced to our side's
// value, and never the zero prefix, which a far end of the zero form uses.
uint32_t own_prefix_from(uint32_t random, LowerKey);

// Whether a datagram whose nonce carries `prefix` may come from the far end of a run
// that sends with `own_prefix`: never our own prefix (a reflection), never one with
// our direction's bit, except the zero prefix of a far end that keeps the zero bytes.
bool is_peer_prefix(uint32_t prefix, uint32_t own_prefix);

// What a received datagram holds when it passes the framing tests (at least 33 bytes,
// L >= 13, L + 4 within what arrived; bytes after L + 4 are ignored).
struct ReceivedFrame {
    std::span<uint8_t const, 12> nonce;
    std::span<uint8_t const> sealed;
    uint64_t counter;
    uint32_t prefix;
};
std::optional<ReceivedFrame> parse_datagram(std::span<uint8_t const> datagram);

// A socket that asks the kernel to coalesce (UDP_GRO) may be handed several of the
// far end's datagrams in one buffer: back to back, each of the size its control
// message gives but the last, which may be shorter. Without that message, or with
// a size that does not split the buffer, the buffer is one datagram.
std::optional<size_t> coalesced_segment_size(msghdr const& received);

// The datagrams of a received buffer, first to last.
class ReceivedDatagrams {
public:
    ReceivedDatagrams(std::span<uint8_t> buffer, std::optional<size_t> segment_size);
    // The next datagram, or none once the buffer is used up.
    std::optional<std::span<uint8_t>> next();

private:
    std::span<uint8_t> m_rest;
    size_t m_segment;
};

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

// What the receiver remembers of one far end (one pair of public keys, so one
// session key) for the life of the process: a replay window per prefix the far end
// sends with now, and the prefixes it has left behind, which are refused from then on.
// A far end draws a new prefix for every key exchange, so what a run saw is left
// behind when the next run starts, and a prefix that authenticates after another in
// the same run leaves that other one behind, whatever zero-prefix datagrams came in
// between. The zero prefix is never left behind, as a far end of the zero form sends
// with it in every run; its window goes on from run to run instead, so a replay from
// an earlier run is still a replay.
//
// The memory is bounded: once a far end has sent with MAX_LEFT_BEHIND prefixes, a
// prefix not seen before is refused too (a far end that keeps the zero bytes is not
// affected), so no prefix ever falls out of the memory to be accepted again. A far end
// draws one prefix per key exchange: only one that changes it far more often than
// that, which only a holder of the key can, reaches the bound. Not thread-safe.
class PeerPrefixes {
public:
    static constexpr size_t MAX_LEFT_BEHIND = 4096;

    // A new run (a new key exchange) begins: every prefix seen so far but the zero
    // prefix is left behind.
    void begin_run();
    // Whether a datagram with this prefix and counter may be opened.
    bool may_accept(uint32_t prefix, uint64_t counter) const;
    // Records an authenticated datagram; false when it had been accepted already, its
    // prefix has been left behind, or it is new and the memory is full. A new prefix
    // leaves the one before it behind.
    bool mark(uint32_t prefix, uint64_t counter);
    // How many prefixes it remembers, windows and left behind.
    size_t remembered() const;

private:
    bool is_left_behind(uint32_t prefix) const;
    void leave_behind(uint32_t prefix);

    // The zero prefix's window, and that of the latest other prefix of this run.
    std::optional<ReplayWindow> m_zero_window;
    std::optional<std::pair<uint32_t, ReplayWindow>> m_current;
    // Sorted; together with the current prefix at most MAX_LEFT_BEHIND.
    std::vector<uint32_t> m_left_behind;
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

// The wall clock's now in RFC 3339, UTC.
std::string rfc3339_now();

} // namespace zephrin::tunnel
