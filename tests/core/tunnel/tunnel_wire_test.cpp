/*
 * Exercises the tunnel's building blocks through their public functions, without opening a socket.
 * Key texts are decoded and run through X25519, and the results feed the AEAD, whose output is
 * compared with a direct OpenSSL call. Datagrams are written and parsed as hex strings, and
 * coalesced buffers are split using control messages built in memory. The receiving side is
 * checked by feeding counters and prefixes in a chosen order into objects that remember what they
 * saw, so the order of calls in those tests is part of what they check. STUN messages and query
 * escaping are compared with fixed texts.
 */
#include "base/text/base64.h"
#include "core/tunnel/signalling.h"
#include "core/tunnel/tunnel_crypto.h"
#include "core/tunnel/tunnel_wire.h"

#include <cstring>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <openssl/evp.h>
#include <sys/socket.h>

using namespace zephrin;
using namespace zephrin::tunnel;

namespace {

// Two lowercase digits per byte, zero-padded, so that a mismatch prints as readable text and each
// byte keeps its place in the string.
std::string hex(std::span<uint8_t const> bytes)
{
    std::string out;
    for (auto byte : bytes)
        out += fmt::format("{:02x}", byte);
    return out;
}

// Reads the digits in pairs. The bound i + 1 < size drops an odd last digit, and empty text gives
// an empty vector. std::stoi throws on a pair that does not start with a hex digit, so the case
// tables must hold hex only.
std::vector<uint8_t> unhex(std::string_view text)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    return out;
}

// Serves for private and public halves alike, since both are 32 bytes in base64. The label "key"
// would only show up in an error message.
SecretKey key_of(std::string const& text) { return MUST(decode_key32(text, "key")); }

} // namespace

TEST(TunnelKeys, key_texts_decode_in_either_alphabet_and_name_what_is_wrong)
{
    // 32 bytes whose standard text holds "+" and "/", and the same in the URL-safe alphabet.
    std::string bytes(32, '\xfb');
    // Three bytes of 0xfb split into the six-bit values 62, 63, 47 and 59, which is "+/v7", so
    // both symbols that differ between the alphabets occur throughout the text.
    std::string standard = base64_encode(bytes);
    std::string url_safe = standard;
    std::replace(url_safe.begin(), url_safe.end(), '+', '-');
    std::replace(url_safe.begin(), url_safe.end(), '/', '_');
    EXPECT_EQ(key_of(standard).bytes(), key_of(url_safe).bytes());

    struct Case {
        std::string text;
        std::string error;
    };
    // Symbols are reported by their ASCII code: 33 is "!" and 43 is "+". The last two texts both
    // lack their padding, but the error for the final one comes from a reading in which "+" is no
    // symbol, so it fails at offset 0 before the padding matters.
    Case const cases[] = {
        { "abc!" + standard.substr(4), "Invalid private key: Invalid symbol 33, offset 3." },
        { "", "private key must be 32 bytes" },
        { base64_encode(std::string(31, 'a')), "private key must be 32 bytes" },
        { base64_encode(std::string(32, 'a')).substr(0, 43), "Invalid private key: Invalid padding" },
        { standard.substr(0, 43), "Invalid private key: Invalid symbol 43, offset 0." },
    };
    for (auto const& [text, error] : cases) {
        SCOPED_TRACE(text);
        auto decoded = decode_key32(text, "private key");
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().message, error);
    }
}

TEST(TunnelKeys, a_new_pair_is_base64_of_32_bytes_and_its_public_half_is_the_x25519_image_of_the_private)
{
    // Two pairs are made so that a generator returning a fixed key would be caught by the
    // inequality checks below.
    auto first = MUST(new_tunnel_key_pair());
    auto second = MUST(new_tunnel_key_pair());
    EXPECT_NE(first.private_key, second.private_key);
    EXPECT_NE(first.public_key, second.public_key);
    for (auto const& text : { first.private_key, first.public_key }) {
        // 32 bytes take eleven groups of four characters, the last one padded: 4 * 11 = 44.
        EXPECT_EQ(text.size(), 44u);
        EXPECT_EQ(base64_decode(text)->size(), 32u);
    }
    // The X25519 base point is the number 9 in little-endian order, so the 9 goes in the first
    // byte. Multiplying it by a private key gives the matching public key.
    std::array<uint8_t, 32> nine {};
    nine[0] = 9;
    SecretKey base_point(nine);
    EXPECT_EQ(MUST(x25519(key_of(first.private_key), base_point)).bytes(), key_of(first.public_key).bytes());
}

TEST(TunnelKeys, an_unclamped_private_key_agrees_on_the_same_secret_as_its_clamped_form)
{
    std::array<uint8_t, 32> raw {};
    for (size_t i = 0; i < raw.size(); ++i)
        raw[i] = static_cast<uint8_t>(0xF7 + i);
    // Makes every bit that clamping touches wrong at the start. Byte 0 is 0xF7 with its low three
    // bits set, and byte 31 becomes 0x16 | 0x80 = 0x96. Clamping turns them into 0xF0 and 0x56, so
    // equal secrets below show that x25519 clamps its scalar itself.
    raw[0] |= 0x07;
    raw[31] |= 0x80;
    auto clamped = raw;
    clamped[0] &= 0xF8;
    clamped[31] = static_cast<uint8_t>((clamped[31] & 0x3F) | 0x40);
    auto peer = MUST(new_tunnel_key_pair());
    auto peer_public = key_of(peer.public_key);
    auto with_raw = MUST(x25519(SecretKey(raw), peer_public));
    auto with_clamped = MUST(x25519(SecretKey(clamped), peer_public));
    EXPECT_EQ(with_raw.bytes(), with_clamped.bytes());
    // And the far end, from its side, reaches the same session key.
    auto own_public
        = MUST(x25519(SecretKey(raw), MUST(decode_key32("CQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "x"))));
    // The other half of the Diffie-Hellman exchange: the peer's private key with our public one.
    // Comparing after derive_session_key covers the key that is really used, not just the raw
    // secret.
    auto far = MUST(x25519(key_of(peer.private_key), own_public));
    EXPECT_EQ(MUST(derive_session_key(far)).bytes(), MUST(derive_session_key(with_raw)).bytes());
}

TEST(TunnelKeys, sealed_payloads_open_only_unchanged)
{
    // A fresh private key is used here simply as 32 random bytes for the cipher.
    auto key = key_of(MUST(new_tunnel_key_pair()).private_key);
    Aead aead(key);
    auto nonce = nonce_for(7);
    std::string_view text = "abc";
    // Sealing writes the ciphertext followed by the tag, so the output needs TAG_SIZE bytes more
    // than the text.
    std::vector<uint8_t> sealed(text.size() + TAG_SIZE);
    MUST(aead.seal(nonce, std::span(reinterpret_cast<uint8_t const*>(text.data()), text.size()), sealed.data()));
    std::vector<uint8_t> opened(text.size());
    ASSERT_TRUE(aead.open(nonce, sealed, opened.data()));
    EXPECT_EQ(std::string(opened.begin(), opened.end()), "abc");
    sealed[1] ^= 0x10;
    EXPECT_FALSE(aead.open(nonce, sealed, opened.data()));
    // The same XOR again restores the byte. Without it the next check would fail because of the
    // changed ciphertext and say nothing about the wrong nonce.
    sealed[1] ^= 0x10;
    EXPECT_FALSE(aead.open(nonce_for(8), sealed, opened.data()));
}

TEST(TunnelKeys, sealing_and_opening_in_place_match_the_copying_forms)
{
    auto key = key_of(MUST(new_tunnel_key_pair()).private_key);
    Aead aead(key);
    // ChaCha20 works in 64-byte blocks, so 63, 64 and 65 fall just below, on and just above a
    // block boundary, where an in-place version could overwrite input it has yet to read.
    for (size_t size : { size_t(1), size_t(63), size_t(64), size_t(65), size_t(4096), MAX_PLAINTEXT }) {
        std::vector<uint8_t> text(size);
        for (size_t i = 0; i < size; ++i)
            text[i] = static_cast<uint8_t>(i * 37 + size);
        auto const nonce = nonce_for(size, 0x8000'1234);
        std::vector<uint8_t> copied(size + TAG_SIZE);
        MUST(aead.seal(nonce, text, copied.data()));
        std::vector<uint8_t> in_place(text);
        // Growing the vector after the copy keeps the text in the first size bytes and leaves room
        // for the tag behind it. The span passed to seal must still cover only the text.
        in_place.resize(size + TAG_SIZE);
        MUST(aead.seal(nonce, std::span(in_place.data(), size), in_place.data()));
        EXPECT_TRUE(in_place == copied) << size << " bytes";
        ASSERT_TRUE(aead.open(nonce, in_place, in_place.data())) << size << " bytes";
        // Only the first size bytes are compared, because the buffer still has the tag's room at
        // its end.
        EXPECT_TRUE(std::equal(text.begin(), text.end(), in_place.begin())) << size << " bytes";
        copied[size] ^= 0x01; // the tag
        // The ciphertext is intact here and only the first tag byte differs, so this shows that
        // opening in place also refuses on the tag alone.
        EXPECT_FALSE(aead.open(nonce, copied, copied.data())) << size << " bytes";
    }
}

// The AEAD of RFC 8439 in one OpenSSL call over the whole text, against which the
// tunnel's own sealing is checked at the sizes where it takes its bytes in pieces.
std::vector<uint8_t> sealed_in_one_call(
    SecretKey const& key, std::span<uint8_t const, NONCE_SIZE> nonce, std::span<uint8_t const> text)
{
    std::vector<uint8_t> out(text.size() + TAG_SIZE);
    auto* context = EVP_CIPHER_CTX_new();
    int length = 0;
    int final_length = 0;
    // ASSERT macros need a function returning void, so this helper uses EXPECT: a failed step is
    // recorded and the function goes on. The cipher's default nonce length is 12 bytes, which is
    // why no call sets it.
    EXPECT_EQ(EVP_EncryptInit_ex(context, EVP_chacha20_poly1305(), nullptr, key.bytes().data(), nonce.data()), 1);
    EXPECT_EQ(EVP_EncryptUpdate(context, out.data(), &length, text.data(), static_cast<int>(text.size())), 1);
    // A stream cipher has no bytes left to write here, but this call completes the Poly1305 tag,
    // so it must come before the tag is fetched.
    EXPECT_EQ(EVP_EncryptFinal_ex(context, out.data() + length, &final_length), 1);
    EXPECT_EQ(
        EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(TAG_SIZE), out.data() + text.size()), 1);
    EVP_CIPHER_CTX_free(context);
    return out;
}

TEST(TunnelKeys, every_size_seals_to_the_one_call_ciphertext_and_tag_and_opens_back)
{
    auto key = key_of(MUST(new_tunnel_key_pair()).private_key);
    Aead aead(key);
    // The sizes sit around the 256-byte piece: 255, 256 and 257 at the first boundary, then 65280
    // = 255 * 256 and 65536 = 256 * 256 as long runs of whole pieces. Size 0 leaves nothing but
    // the tag.
    for (size_t size : { size_t(0), size_t(15), size_t(255), size_t(256), size_t(257), size_t(1000), size_t(65280),
             MAX_PLAINTEXT - 1, MAX_PLAINTEXT, size_t(65536) }) {
        std::vector<uint8_t> text(size);
        for (size_t i = 0; i < size; ++i)
            text[i] = static_cast<uint8_t>(i * 131 + 7);
        auto const nonce = nonce_for(size + 3, 0x0000'0042);
        auto const expected = sealed_in_one_call(key, nonce, text);
        // The 0xee filling makes a byte that seal leaves unwritten show up as a difference, where
        // zeros might hide it.
        std::vector<uint8_t> sealed(size + TAG_SIZE, 0xee);
        MUST(aead.seal(nonce, text, sealed.data()));
        EXPECT_EQ(hex(sealed), hex(expected)) << size << " bytes";
        std::vector<uint8_t> opened(size, 0xee);
        // Opens the OpenSSL result rather than our own, so an error shared by seal and open cannot
        // cancel itself out.
        ASSERT_TRUE(aead.open(nonce, expected, opened.data())) << size << " bytes";
        EXPECT_TRUE(opened == text) << size << " bytes";
        // A flipped bit in the last piece, past the whole 256-byte ones, fails too.
        if (size > 0) {
            auto changed = expected;
            changed[size - 1] ^= 0x04;
            EXPECT_FALSE(aead.open(nonce, changed, opened.data())) << size << " bytes";
        }
    }
}

TEST(TunnelWire, the_hello_is_four_zero_bytes_and_the_key_padded_with_zeros)
{
    auto hello = build_hello(std::string(31, '\x11'));
    ASSERT_TRUE(hello);
    // 31 bytes of 0x11 print as 62 ones, and one zero byte fills the key field up to 32. The hello
    // is therefore 36 bytes, and a 33-byte key has no room and is refused.
    EXPECT_EQ(hex(*hello), "00000000" + std::string(62, '1') + "00");
    EXPECT_FALSE(build_hello(std::string(33, '\x11')));
}

TEST(TunnelWire, received_datagrams_pass_the_framing_tests_or_are_dropped)
{
    // Twelve bytes: a four-byte prefix, zero here, then the counter 5 as eight big-endian bytes.
    std::string const nonce = "000000000000000000000005";
    struct Case {
        std::string text;
        std::optional<size_t> sealed_size;
    };
    // The leading length L counts the nonce and the sealed bytes but not itself. The smallest
    // valid one is 0x1d = 29 = 12 + 17, that is a 16-byte tag and one byte of text. L = 0x30 = 48
    // would need 52 bytes, but only 4 + 12 + 17 = 33 arrived.
    Case const cases[] = {
        { "0000001c" + nonce + std::string(32, 'a'), std::nullopt }, // 32 bytes in all
        { "0000000c" + nonce + std::string(34, 'a'), std::nullopt }, // L = 12
        { "00000030" + nonce + std::string(34, 'a'), std::nullopt }, // L says more than arrived
        { "0000001d" + nonce + std::string(34, 'a'), 17 }, // the smallest
        { "0000001d" + nonce + std::string(40, 'a'), 17 }, // extra bytes after L + 4 ignored
        { "00", std::nullopt }, // a keepalive
    };
    for (auto const& [text, sealed_size] : cases) {
        SCOPED_TRACE(text);
        auto bytes = unhex(text);
        auto frame = parse_datagram(bytes);
        // Stops the case on a mismatch, so that the optional size is only dereferenced below when
        // both sides hold a value.
        ASSERT_EQ(frame.has_value(), sealed_size.has_value());
        if (frame) {
            EXPECT_EQ(frame->sealed.size(), *sealed_size);
            EXPECT_EQ(frame->counter, 5u);
            EXPECT_EQ(hex(frame->nonce), nonce);
        }
    }
    std::array<uint8_t, 16> header {};
    // The size passed in is that of the sealed part. The header adds the 12 nonce bytes: 12 + 3 +
    // 16 = 31 = 0x1f.
    write_header(header.data(), 0x0102030405060708, 3 + TAG_SIZE);
    EXPECT_EQ(hex(header), "0000001f000000000102030405060708");
}

namespace {

// What recvmsg fills in for a buffer the kernel coalesced: the control messages as the
// kernel lays them out, one after another.
struct FakeReceive {
    struct Control {
        int level;
        int type;
        int value;
    };
    // The message points into this object's own space, so a copy would still refer to the
    // original's buffer. There is room for four controls at most.
    explicit FakeReceive(std::vector<Control> const& controls)
    {
        message.msg_control = space.data();
        // Must be set before the CMSG macros run, as they use it to find the end of the buffer.
        // With no controls it is zero, CMSG_FIRSTHDR gives null, and the loop is not entered.
        message.msg_controllen = controls.size() * CMSG_SPACE(sizeof(int));
        auto* header = CMSG_FIRSTHDR(&message);
        for (auto const& control : controls) {
            header->cmsg_level = control.level;
            header->cmsg_type = control.type;
            // CMSG_LEN leaves out the trailing padding that CMSG_SPACE includes. CMSG_NXTHDR steps
            // on from this value, so it has to be written before the header is advanced.
            header->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(header), &control.value, sizeof(int));
            header = CMSG_NXTHDR(&message, header);
        }
    }
    // The bytes are accessed as cmsghdr, so the array must have that type's alignment.
    alignas(cmsghdr) std::array<char, 4 * CMSG_SPACE(sizeof(int))> space {};
    msghdr message {};
};

} // namespace

TEST(TunnelWire, a_coalesced_buffer_splits_at_the_kernels_segment_size_with_a_short_last_one)
{
    struct Case {
        char const* name;
        std::vector<FakeReceive::Control> controls;
        size_t buffer;
        std::vector<size_t> sizes;
    };
    // The segment size divides the buffer and the rest forms the last datagram: 131 bytes at 65
    // give 65, 65 and 1. A size of zero or one beyond the buffer yields the buffer whole, and an
    // empty buffer yields nothing at all.
    Case const cases[] = {
        { "three whole segments and a short one", { { SOL_UDP, UDP_GRO, 1432 } }, 3 * 1432 + 97,
            { 1432, 1432, 1432, 97 } },
        { "whole segments only", { { SOL_UDP, UDP_GRO, 1000 } }, 3000, { 1000, 1000, 1000 } },
        { "a last segment of one byte (a keepalive)", { { SOL_UDP, UDP_GRO, 65 } }, 131, { 65, 65, 1 } },
        { "the segment size after another control message",
            { { SOL_SOCKET, SO_TIMESTAMP, 7 }, { SOL_UDP, UDP_GRO, 500 } }, 1200, { 500, 500, 200 } },
        { "no control message: one datagram", {}, 3000, { 3000 } },
        { "another level's message of the same type", { { SOL_IP, UDP_GRO, 1000 } }, 3000, { 3000 } },
        { "a segment no shorter than the buffer", { { SOL_UDP, UDP_GRO, 4000 } }, 3000, { 3000 } },
        { "a segment size of zero", { { SOL_UDP, UDP_GRO, 0 } }, 3000, { 3000 } },
        { "an empty buffer", { { SOL_UDP, UDP_GRO, 1000 } }, 0, {} },
    };
    for (auto const& test : cases) {
        FakeReceive received(test.controls);
        std::vector<uint8_t> buffer(test.buffer);
        ReceivedDatagrams datagrams(buffer, coalesced_segment_size(received.message));
        std::vector<size_t> sizes;
        // Tracks where the next datagram should begin, which proves that the pieces follow each
        // other without gaps or overlap, not just that their sizes match.
        uint8_t const* expected_start = buffer.data();
        while (auto datagram = datagrams.next()) {
            EXPECT_EQ(datagram->data(), expected_start) << test.name;
            expected_start += datagram->size();
            sizes.push_back(datagram->size());
        }
        EXPECT_EQ(sizes, test.sizes) << test.name;
    }
}

TEST(TunnelWire, the_replay_window_takes_each_counter_once_and_nothing_too_old)
{
    ReplayWindow window;
    EXPECT_TRUE(window.mark(0));
    EXPECT_FALSE(window.mark(0));
    EXPECT_TRUE(window.mark(5));
    EXPECT_TRUE(window.mark(3)); // late but inside the window
    EXPECT_FALSE(window.may_accept(3));
    EXPECT_TRUE(window.may_accept(4));
    // Checking does not mark: a datagram that fails authentication burns nothing.
    EXPECT_TRUE(window.may_accept(4));
    // A jump ahead drags the window with it. Counter 4 was acceptable a moment ago and was not
    // marked, yet it is refused next because it is now too old.
    EXPECT_TRUE(window.mark(5000));
    EXPECT_FALSE(window.may_accept(4));
    EXPECT_TRUE(window.may_accept(5000 - 1024));
    // The oldest counter still taken lies exactly SIZE below the highest one, and the next check
    // shows that one further back is refused.
    EXPECT_TRUE(window.mark(5000 - ReplayWindow::SIZE));
    EXPECT_FALSE(window.may_accept(5000 - ReplayWindow::SIZE - 1));
    // Slides across many blocks without keeping stale marks.
    for (uint64_t counter = 5001; counter < 9000; counter += 7)
        EXPECT_TRUE(window.mark(counter));
    // The loop's last mark is 5001 + 7 * 571 = 8998. So 8999 is new, 8991 is the mark one step
    // earlier, and 8992 lies between two marks and is still free.
    EXPECT_TRUE(window.may_accept(8999));
    EXPECT_FALSE(window.may_accept(8991));
    EXPECT_TRUE(window.may_accept(8992));
    EXPECT_GE(ReplayWindow::SIZE, 1024u);
}

TEST(TunnelWire, each_run_sends_with_a_prefix_whose_top_bit_says_which_key_is_lower)
{
    std::array<uint8_t, 32> low {};
    std::array<uint8_t, 32> high {};
    // The bytes are chosen so that the order of comparison matters. Read from the first byte, low
    // is the smaller; read as little-endian numbers, the result would be reversed. Equal keys
    // count as Theirs.
    low[31] = 1;
    high[0] = 1;
    EXPECT_EQ(lower_key(low, high), LowerKey::Ours);
    EXPECT_EQ(lower_key(high, low), LowerKey::Theirs);
    EXPECT_EQ(lower_key(low, low), LowerKey::Theirs);

    struct Case {
        uint32_t random;
        LowerKey lower;
        uint32_t prefix;
    };
    // Ours sets the top bit of the random value and Theirs clears it: 0x12345678 becomes
    // 0x92345678, and the reverse. Clearing 0x80000000 leaves zero, which is replaced by 1.
    for (auto const& c : std::initializer_list<Case> {
             { 0x1234'5678, LowerKey::Ours, 0x9234'5678 },
             { 0x9234'5678, LowerKey::Ours, 0x9234'5678 },
             { 0x9234'5678, LowerKey::Theirs, 0x1234'5678 },
             { 0x0000'0000, LowerKey::Ours, 0x8000'0000 },
             // Zero is the prefix of a far end that keeps the zero bytes: never ours.
             { 0x0000'0000, LowerKey::Theirs, 0x0000'0001 },
             { 0x8000'0000, LowerKey::Theirs, 0x0000'0001 },
         }) {
        EXPECT_EQ(own_prefix_from(c.random, c.lower), c.prefix) << std::hex << c.random;
    }

    std::array<uint8_t, 16> header {};
    // The prefix takes the first four nonce bytes, ahead of the counter. It does not change the
    // length, which is still 12 + 3 + 16 = 0x1f.
    write_header(header.data(), 5, 3 + TAG_SIZE, 0x8A0B'0C0D);
    EXPECT_EQ(hex(header), "0000001f8a0b0c0d0000000000000005");
    auto datagram = unhex("0000001d8a0b0c0d0000000000000005" + std::string(34, 'a'));
    auto frame = parse_datagram(datagram);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->prefix, 0x8A0B'0C0Du);
    EXPECT_EQ(frame->counter, 5u);
}

TEST(TunnelWire, the_receiver_takes_only_the_far_ends_direction_and_never_its_own_prefix)
{
    struct Case {
        uint32_t prefix;
        uint32_t own;
        bool accepted;
    };
    // The accepted prefixes are those whose top bit differs from that of our own, plus zero. 0x9
    // starts with binary 1001 and 0x1 with 0001, so the first hex digit shows the direction.
    for (auto const& c : std::initializer_list<Case> {
             { 0x1234'5678, 0x9111'1111, true }, // we set the bit, they clear it
             { 0x9234'5678, 0x1111'1111, true }, // and the other way round
             { 0x9111'1111, 0x9111'1111, false }, // our own datagram sent back
             { 0x1111'1111, 0x1111'1111, false },
             { 0x9234'5678, 0x9111'1111, false }, // our direction's bit
             { 0x1234'5678, 0x1111'1111, false },
             // A far end of the zero form, whichever side we are.
             { 0x0000'0000, 0x9111'1111, true },
             { 0x0000'0000, 0x1111'1111, true },
         }) {
        EXPECT_EQ(is_peer_prefix(c.prefix, c.own), c.accepted) << std::hex << c.prefix << " to " << c.own;
    }
}

TEST(TunnelWire, a_prefix_of_an_earlier_run_is_refused_and_the_zero_prefix_keeps_its_window)
{
    PeerPrefixes prefixes;
    prefixes.begin_run();
    EXPECT_TRUE(prefixes.mark(0x1111'1111, 0));
    EXPECT_TRUE(prefixes.mark(0x1111'1111, 1));
    EXPECT_FALSE(prefixes.may_accept(0x1111'1111, 1));
    // Each prefix has its window: the same counter under another prefix is new.
    EXPECT_TRUE(prefixes.may_accept(0x2222'2222, 1));
    EXPECT_TRUE(prefixes.mark(ZERO_PREFIX, 0));
    EXPECT_TRUE(prefixes.mark(ZERO_PREFIX, 1));

    prefixes.begin_run();
    // Counters the earlier run never saw are refused as well: the prefix is gone.
    EXPECT_FALSE(prefixes.may_accept(0x1111'1111, 2));
    EXPECT_FALSE(prefixes.may_accept(0x1111'1111, 1'000'000));
    // mark refuses by itself too, so a caller that skipped may_accept could not bring an old
    // prefix back.
    EXPECT_FALSE(prefixes.mark(0x1111'1111, 2));
    // The zero form has no other prefix to move to: its window goes on.
    EXPECT_FALSE(prefixes.may_accept(ZERO_PREFIX, 0));
    EXPECT_FALSE(prefixes.may_accept(ZERO_PREFIX, 1));
    EXPECT_TRUE(prefixes.mark(ZERO_PREFIX, 2));
    EXPECT_TRUE(prefixes.mark(0x3333'3333, 0));

    // A prefix seen only in this run is left behind by the next one.
    prefixes.begin_run();
    EXPECT_FALSE(prefixes.may_accept(0x3333'3333, 1));
    EXPECT_TRUE(prefixes.may_accept(0x4444'4444, 0));
}

TEST(TunnelWire, a_far_end_that_moves_to_a_new_prefix_within_a_run_leaves_the_old_one_behind)
{
    PeerPrefixes prefixes;
    prefixes.begin_run();
    // Makes 0x11111111 the current prefix of this run, the one that the next authenticated prefix
    // will displace.
    EXPECT_TRUE(prefixes.mark(0x1111'1111, 0));
    // Checking a new prefix changes nothing; only an authenticated one moves on.
    EXPECT_TRUE(prefixes.may_accept(0x2222'2222, 0));
    EXPECT_TRUE(prefixes.may_accept(0x1111'1111, 1));
    EXPECT_TRUE(prefixes.mark(0x2222'2222, 0));
    EXPECT_FALSE(prefixes.may_accept(0x1111'1111, 1));
    EXPECT_FALSE(prefixes.mark(0x1111'1111, 1));
    EXPECT_TRUE(prefixes.mark(0x2222'2222, 1));
    // The zero form stands apart: it neither leaves behind nor is left behind.
    EXPECT_TRUE(prefixes.mark(ZERO_PREFIX, 0));
    // The zero prefix marked just before did not displace 0x22222222, which carries on with its
    // next counter.
    EXPECT_TRUE(prefixes.mark(0x2222'2222, 2));
    EXPECT_TRUE(prefixes.mark(ZERO_PREFIX, 1));
}

TEST(TunnelWire, a_prefix_left_behind_stays_refused_whatever_zero_prefix_datagrams_came_between)
{
    // The far end's datagrams in the order they authenticate, each with a fresh counter.
    struct Step {
        uint32_t prefix;
        uint64_t counter;
        bool accepted;
    };
    struct Case {
        char const* name;
        std::vector<Step> steps;
    };
    // Remembering only the prefix seen last would fail here: after a zero datagram, 0xb0000000
    // would be forgotten and could return. Its later counters are fresh, so a refusal can only
    // come from the prefix.
    Case const cases[] = {
        { "zero between the two prefixes",
            { { ZERO_PREFIX, 0, true }, { 0xb000'0000, 0, true }, { ZERO_PREFIX, 1, true }, { 0xc000'0000, 0, true },
                { 0xb000'0000, 1, false }, { 0xc000'0000, 1, true } } },
        { "zero before the first and after the second",
            { { ZERO_PREFIX, 0, true }, { 0xb000'0000, 0, true }, { 0xc000'0000, 0, true }, { ZERO_PREFIX, 1, true },
                { 0xb000'0000, 5, false } } },
        { "a run of zeros between",
            { { 0xb000'0000, 0, true }, { ZERO_PREFIX, 0, true }, { ZERO_PREFIX, 1, true }, { 0xc000'0000, 0, true },
                { 0xb000'0000, 1, false }, { ZERO_PREFIX, 2, true } } },
    };
    for (auto const& c : cases) {
        PeerPrefixes prefixes;
        prefixes.begin_run();
        for (size_t i = 0; i < c.steps.size(); ++i) {
            auto const& step = c.steps[i];
            // The calls are joined as a receiver would use them. If may_accept refuses, mark is
            // not called, so a refused step leaves the state for the next one untouched.
            EXPECT_EQ(prefixes.may_accept(step.prefix, step.counter) && prefixes.mark(step.prefix, step.counter),
                step.accepted)
                << c.name << ", step " << i;
        }
    }
}

TEST(TunnelWire, the_prefixes_left_behind_are_bounded_and_a_prefix_past_the_bound_is_refused)
{
    PeerPrefixes prefixes;
    prefixes.begin_run();
    uint32_t const first = 0x8000'0001;
    // Each new prefix of the run leaves the one before it behind.
    uint32_t prefix = first;
    // The extra 1000 lets the loop end even if no bound were enforced, and the count checked after
    // it would then be wrong. The first mark leaves nothing behind, and each later one adds the
    // prefix before it.
    for (; prefix < first + PeerPrefixes::MAX_LEFT_BEHIND + 1000; ++prefix) {
        if (!prefixes.mark(prefix, 0))
            break;
    }
    // The far end got exactly as many prefixes as the memory holds.
    EXPECT_EQ(prefix - first, PeerPrefixes::MAX_LEFT_BEHIND);
    EXPECT_LE(prefixes.remembered(), PeerPrefixes::MAX_LEFT_BEHIND + 1);
    // The loop broke at the first refused prefix, so the last accepted one is one lower.
    uint32_t const current = prefix - 1;
    EXPECT_TRUE(prefixes.mark(current, 1));
    // What it left behind stays refused, and what no longer fits is refused too, in
    // this run and the next.
    for (uint32_t refused : { first, first + 1, current - 1, current + 1, current + 5000 }) {
        EXPECT_FALSE(prefixes.may_accept(refused, 7) && prefixes.mark(refused, 7)) << std::hex << refused;
    }
    prefixes.begin_run();
    // Beginning a run retires the current prefix as well, and it frees no room: 0x90000000 has not
    // been seen before but is still refused.
    EXPECT_FALSE(prefixes.may_accept(current, 2) && prefixes.mark(current, 2));
    EXPECT_FALSE(prefixes.may_accept(0x9000'0000, 0) && prefixes.mark(0x9000'0000, 0));
    EXPECT_LE(prefixes.remembered(), PeerPrefixes::MAX_LEFT_BEHIND + 1);
    // A far end of the zero form is never shut out.
    EXPECT_TRUE(prefixes.mark(ZERO_PREFIX, 0));
    EXPECT_TRUE(prefixes.mark(ZERO_PREFIX, 1));
}

TEST(TunnelWire, peer_endpoints_are_literal_socket_addresses_only)
{
    struct Case {
        std::string_view text;
        bool ok;
        uint16_t port = 0;
    };
    // Names are not resolved, ports must be plain digits up to 65535, and IPv6 needs brackets,
    // since in "::1:80" the port could not be told from the address. Port 0 and a numeric scope
    // such as %2 are accepted, while a padded part such as 000 is not.
    Case const cases[] = {
        { "127.0.0.1:5000", true, 5000 },
        { "192.0.2.1:0", true, 0 },
        { "[::1]:80", true, 80 },
        { "[fe80::1%2]:80", true, 80 },
        { "localhost:5000", false },
        { "peer.example:5000", false },
        { "127.0.0.1", false },
        { "127.0.0.1:", false },
        { "127.0.0.1:65536", false },
        { "127.0.0.1:+80", false },
        { "127.000.0.1:80", false },
        { "::1:80", false },
        { "[::1]80", false },
        { "", false },
    };
    for (auto const& [text, ok, port] : cases) {
        SCOPED_TRACE(text);
        auto parsed = parse_socket_address(text);
        ASSERT_EQ(parsed.has_value(), ok);
        if (ok)
            EXPECT_EQ(parsed->port, port);
        else
            EXPECT_EQ(parsed.error().message, "invalid socket address syntax");
    }
}

TEST(Stun, the_binding_request_is_twenty_bytes_with_the_cookie_and_the_id)
{
    std::array<uint8_t, 12> id { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12 };
    // Type 0001, length 0000, the magic cookie 2112a442, then the twelve id bytes: 4 + 4 + 12 =
    // 20.
    EXPECT_EQ(hex(binding_request(id)),
        "000100002112a442"
        "0102030405060708090a0b0c");
}

TEST(Stun, the_first_ipv4_xor_mapped_address_is_the_endpoint)
{
    struct Case {
        std::string_view attributes;
        std::optional<std::string> endpoint;
    };
    // Port and address are XORed with the cookie: 2142 ^ 2112 = 0050, which is 80, and e112a643 ^
    // 2112a442 = c0000201, which is 192.0.2.1. Values are padded to four bytes, so an attribute of
    // length 5 takes 4 + 5 + 3 = 12 bytes in all. Skipping without the padding would misread all
    // that follows.
    Case const cases[] = {
        { "002000080001"
          "2142"
          "e112a643",
            "192.0.2.1:80" },
        // IPv6 first, then IPv4.
        { "00200014"
          "0002"
          "2142"
          "00000000000000000000000000000000"
          "002000080001"
          "2142"
          "e112a643",
            "192.0.2.1:80" },
        // A MAPPED-ADDRESS only.
        { "000100080001"
          "0050"
          "c0000201",
            std::nullopt },
        // An attribute of length 5 is followed by the next 12 bytes later.
        { "80220005"
          "6162636465000000"
          "002000080001"
          "2142"
          "e112a645",
            "192.0.2.7:80" },
        // Cut off after two value bytes.
        { "002000080001", std::nullopt },
        { "", std::nullopt },
    };
    for (auto const& [attributes, endpoint] : cases) {
        SCOPED_TRACE(attributes);
        EXPECT_EQ(parse_xor_mapped_address(unhex(attributes)), endpoint);
    }
}

TEST(Signalling, organisation_ids_are_escaped_in_the_query)
{
    EXPECT_EQ(query_escape("org-1"), "org-1");
    // Escaping works on bytes, so the two UTF-8 bytes of é become two escapes. A space turns into
    // %20 rather than a plus sign, and the slash is escaped too, while the hyphen above passes
    // through.
    EXPECT_EQ(query_escape("a b&c=d#e/é"), "a%20b%26c%3Dd%23e%2F%C3%A9");
}
