/*
 * Lays out and reads back the tunnel's datagrams, and decides which received nonces are still
 * fresh. A received buffer is cut up by ReceivedDatagrams using the size from
 * coalesced_segment_size, and parse_datagram then yields the prefix and counter that
 * is_peer_prefix and PeerPrefixes judge. PeerPrefixes hands counters to one ReplayWindow per live
 * prefix. In both classes may_accept changes nothing, so it can run before decryption, while mark
 * records the counter and belongs after authentication. Encryption and socket calls are left to
 * the caller.
 */
#include "core/tunnel/tunnel_wire.h"

#include "base/json/json_text.h"
#include "base/text/ascii.h"

#include <algorithm>
#include <arpa/inet.h>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

namespace zephrin::tunnel {

std::optional<std::array<uint8_t, HELLO_SIZE>> build_hello(std::string_view public_key)
{
    if (public_key.size() > HELLO_SIZE - 4)
        return std::nullopt;
    // The zero fill supplies both the four leading bytes and the padding after a short key.
    std::array<uint8_t, HELLO_SIZE> hello {};
    std::memcpy(hello.data() + 4, public_key.data(), public_key.size());
    return hello;
}

// Both fields go out most significant byte first: prefix 0x80000001 with counter 258 gives 80 00
// 00 01, then 00 00 00 00 00 00 01 02.
std::array<uint8_t, 12> nonce_for(uint64_t counter, uint32_t prefix)
{
    std::array<uint8_t, 12> nonce {};
    for (int i = 0; i < 4; ++i)
        nonce[i] = static_cast<uint8_t>(prefix >> (24 - 8 * i));
    for (int i = 0; i < 8; ++i)
        nonce[4 + i] = static_cast<uint8_t>(counter >> (56 - 8 * i));
    return nonce;
}

void write_header(uint8_t* out, uint64_t counter, size_t sealed_size, uint32_t prefix)
{
    // The length leaves out its own four bytes. One plaintext byte seals to 17, so the field holds
    // 29 and the whole datagram is 33 bytes.
    auto length = static_cast<uint32_t>(sealed_size + 12);
    out[0] = static_cast<uint8_t>(length >> 24);
    out[1] = static_cast<uint8_t>(length >> 16);
    out[2] = static_cast<uint8_t>(length >> 8);
    out[3] = static_cast<uint8_t>(length);
    auto nonce = nonce_for(counter, prefix);
    std::memcpy(out + 4, nonce.data(), nonce.size());
}

LowerKey lower_key(std::span<uint8_t const> own_public_key, std::span<uint8_t const> peer_public_key)
{
    return std::lexicographical_compare(
               own_public_key.begin(), own_public_key.end(), peer_public_key.begin(), peer_public_key.end())
        ? LowerKey::Ours
        : LowerKey::Theirs;
}

uint32_t own_prefix_from(uint32_t random, LowerKey lower)
{
    // On the clear side, draws of 0 and 0x80000000 both come out as zero here and are turned into
    // 1.
    uint32_t prefix = lower == LowerKey::Ours ? (random | DIRECTION_BIT) : (random & ~DIRECTION_BIT);
    // Only the clear side can draw zero; any other value of its 2^31 serves.
    return prefix == ZERO_PREFIX ? 1 : prefix;
}

bool is_peer_prefix(uint32_t prefix, uint32_t own_prefix)
{
    if (prefix == own_prefix)
        return false;
    // Zero needs its own test because its top bit is clear: a side whose own prefix is also clear
    // would otherwise refuse it.
    return prefix == ZERO_PREFIX || (prefix & DIRECTION_BIT) != (own_prefix & DIRECTION_BIT);
}

void PeerPrefixes::begin_run()
{
    // Only the prefix is kept, not its window: a prefix left behind is refused whatever its
    // counter.
    if (m_current)
        leave_behind(m_current->first);
    m_current.reset();
}

bool PeerPrefixes::is_left_behind(uint32_t prefix) const
{
    return std::binary_search(m_left_behind.begin(), m_left_behind.end(), prefix);
}

void PeerPrefixes::leave_behind(uint32_t prefix)
{
    // A new prefix is taken only while there is room to leave it behind later.
    VERIFY(m_left_behind.size() < MAX_LEFT_BEHIND);
    // Inserting at the lower bound keeps the vector sorted, which the binary search in
    // is_left_behind relies on.
    m_left_behind.insert(std::lower_bound(m_left_behind.begin(), m_left_behind.end(), prefix), prefix);
}

bool PeerPrefixes::may_accept(uint32_t prefix, uint64_t counter) const
{
    if (prefix == ZERO_PREFIX)
        return !m_zero_window || m_zero_window->may_accept(counter);
    if (m_current && m_current->first == prefix)
        return m_current->second.may_accept(counter);
    // The current prefix counts towards the limit because it will need a slot later. With 4095
    // left behind and one current, a new prefix is refused; with 4095 and none current, one more
    // fits.
    return !is_left_behind(prefix) && m_left_behind.size() + (m_current ? 1 : 0) < MAX_LEFT_BEHIND;
}

bool PeerPrefixes::mark(uint32_t prefix, uint64_t counter)
{
    if (prefix == ZERO_PREFIX) {
        if (!m_zero_window)
            m_zero_window.emplace();
        return m_zero_window->mark(counter);
    }
    if (m_current && m_current->first == prefix)
        return m_current->second.mark(counter);
    // This test comes before any change, so a refused prefix does not displace the current one.
    if (!may_accept(prefix, counter))
        return false;
    // A far end that has moved on to a new prefix within a run does not go back.
    if (m_current)
        leave_behind(m_current->first);
    m_current.emplace(prefix, ReplayWindow {});
    return m_current->second.mark(counter);
}

size_t PeerPrefixes::remembered() const { return (m_zero_window ? 1 : 0) + (m_current ? 1 : 0) + m_left_behind.size(); }

std::optional<ReceivedFrame> parse_datagram(std::span<uint8_t const> datagram)
{
    if (datagram.size() < MIN_DATAGRAM)
        return std::nullopt;
    uint64_t length
        = uint64_t(datagram[0]) << 24 | uint64_t(datagram[1]) << 16 | uint64_t(datagram[2]) << 8 | datagram[3];
    // An L of 13 is the nonce plus one sealed byte, so the sealed part may be shorter than a tag.
    // The sum is done in 64 bits, so even L = 0xFFFFFFFF cannot wrap past the check.
    if (length < 13 || length + 4 > datagram.size())
        return std::nullopt;
    uint32_t prefix = 0;
    for (size_t i = 4; i < 8; ++i)
        prefix = prefix << 8 | datagram[i];
    uint64_t counter = 0;
    for (size_t i = 8; i < 16; ++i)
        counter = counter << 8 | datagram[i];
    // Both spans point into the caller's buffer and last only as long as it does.
    return ReceivedFrame { datagram.subspan<4, 12>(), datagram.subspan(HEADER_SIZE, length - 12), counter, prefix };
}

std::optional<size_t> coalesced_segment_size(msghdr const& received)
{
    // CMSG_NXTHDR takes a non-const header but only reads it.
    auto& message = const_cast<msghdr&>(received);
    for (cmsghdr* control = CMSG_FIRSTHDR(&message); control; control = CMSG_NXTHDR(&message, control)) {
        if (control->cmsg_level != SOL_UDP || control->cmsg_type != UDP_GRO
            || control->cmsg_len < CMSG_LEN(sizeof(int)))
            continue;
        int size = 0;
        // Copied out rather than read through a cast, as the control data need not be aligned for
        // an int.
        std::memcpy(&size, CMSG_DATA(control), sizeof size);
        if (size > 0)
            return static_cast<size_t>(size);
    }
    return std::nullopt;
}

// A missing or zero size becomes the whole buffer, so the segment is zero only for an empty
// buffer, where next() stops first. Otherwise each call makes progress.
ReceivedDatagrams::ReceivedDatagrams(std::span<uint8_t> buffer, std::optional<size_t> segment_size)
    : m_rest(buffer)
    , m_segment(segment_size && *segment_size > 0 ? *segment_size : buffer.size())
{
}

std::optional<std::span<uint8_t>> ReceivedDatagrams::next()
{
    if (m_rest.empty())
        return std::nullopt;
    // With 2500 bytes and a segment of 1200, the calls return 1200, 1200 and 100 bytes.
    auto datagram = m_rest.first(std::min(m_segment, m_rest.size()));
    m_rest = m_rest.subspan(datagram.size());
    return datagram;
}

bool ReplayWindow::may_accept(uint64_t counter) const
{
    if (!m_any || counter > m_newest)
        return true;
    // The subtraction cannot wrap, since the counter is at most the newest here. SIZE is 1984:
    // with 5000 newest, 3016 may still pass but 3015 is too old. The oldest counter allowed sits
    // exactly 31 blocks back, so no two blocks in the window share a slot.
    if (m_newest - counter > SIZE)
        return false;
    uint64_t block = (counter / 64) % BLOCKS;
    return (m_bitmap[block] & (uint64_t(1) << (counter % 64))) == 0;
}

bool ReplayWindow::mark(uint64_t counter)
{
    if (!may_accept(counter))
        return false;
    if (!m_any || counter > m_newest) {
        // Moving from 100 (block 1) to 300 (block 4) clears blocks 2, 3 and 4, whose slots may
        // hold bits from counters 32 blocks earlier. Within the same block nothing is cleared, so
        // its earlier marks survive.
        uint64_t const current = m_any ? m_newest / 64 : 0;
        uint64_t const target = counter / 64;
        // Clear the blocks the window slides over; a jump of a whole window clears all.
        uint64_t steps = m_any ? std::min<uint64_t>(target - current, BLOCKS) : BLOCKS;
        for (uint64_t i = 1; i <= steps; ++i)
            m_bitmap[(current + i) % BLOCKS] = 0;
        if (!m_any)
            m_bitmap[target % BLOCKS] = 0;
        m_newest = counter;
        m_any = true;
    }
    // Set after the clearing above, which could otherwise wipe it. A late counter inside the
    // window comes straight here and leaves the newest unchanged.
    m_bitmap[(counter / 64) % BLOCKS] |= uint64_t(1) << (counter % 64);
    return true;
}

ErrorOr<SocketAddress> parse_socket_address(std::string_view text)
{
    auto invalid = [] { return make_error("invalid socket address syntax", ErrorKind::InvalidInput); };
    SocketAddress result;
    std::string host;
    std::string_view port_text;
    if (text.starts_with('[')) {
        auto close = text.find(']');
        // The port is required, so "[::1]" is refused for want of the colon after the bracket.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return invalid();
        std::string_view inside = text.substr(1, close - 1);
        // The scope is cut off before inet_pton sees the address: "[fe80::1%3]:80" gives scope 3
        // and host "fe80::1".
        if (auto percent = inside.find('%'); percent != std::string_view::npos) {
            auto scope = ascii::parse_decimal(inside.substr(percent + 1), UINT32_MAX);
            if (!scope)
                return invalid();
            result.scope_id = static_cast<uint32_t>(*scope);
            inside = inside.substr(0, percent);
        }
        host = std::string(inside);
        port_text = text.substr(close + 2);
        result.v6 = true;
        if (host.empty() || inet_pton(AF_INET6, host.c_str(), result.address.data()) != 1)
            return invalid();
    } else {
        // Splitting at the first colon also turns away IPv6 without brackets: "::1" leaves an
        // empty host.
        auto colon = text.find(':');
        if (colon == std::string_view::npos)
            return invalid();
        // Copied to a string because inet_pton needs a terminating null, which a view does not
        // promise. An IPv4 address fills only the first four of the 16 address bytes; the rest
        // stay zero.
        host = std::string(text.substr(0, colon));
        port_text = text.substr(colon + 1);
        // inet_pton takes exactly four dotted decimal parts and refuses leading zeros.
        if (host.empty() || inet_pton(AF_INET, host.c_str(), result.address.data()) != 1)
            return invalid();
    }
    auto port = ascii::parse_decimal(port_text, 65535);
    if (!port)
        return invalid();
    result.port = static_cast<uint16_t>(*port);
    return result;
}

std::string rfc3339_now() { return rfc3339_utc(std::chrono::system_clock::now()); }

} // namespace zephrin::tunnel
