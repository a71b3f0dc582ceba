/*
 * Checks how multicast DNS queries are built, how replies are parsed, and how a PTR record and its
 * SRV record become one service hit. Replies are assembled with a chainable builder, so a case can
 * also patch single bytes of a well-formed message. Reply cases pass those bytes through
 * parse_mdns_reply and then find_service_hits, while name cases call read_dns_name directly with a
 * start offset. A refusal shows as an empty optional from the parser or the name reader, and as an
 * empty hit list further on.
 */
#include "core/discovery/mdns_message.h"

#include <gtest/gtest.h>

using namespace zephrin::discovery;

namespace {

using Bytes = std::vector<uint8_t>;

// A reply assembled field by field, so each case shows what it holds.
struct Message {
    Bytes bytes;

    Message& u8(uint8_t value)
    {
        bytes.push_back(value);
        return *this;
    }
    // Writes the high byte first, the network order DNS uses: 0x4A21 becomes 0x4A, 0x21.
    Message& u16(uint16_t value)
    {
        bytes.push_back(static_cast<uint8_t>(value >> 8));
        bytes.push_back(static_cast<uint8_t>(value));
        return *this;
    }
    Message& label(std::string_view text)
    {
        u8(static_cast<uint8_t>(text.size()));
        bytes.insert(bytes.end(), text.begin(), text.end());
        return *this;
    }
    // Ends the labels with a zero byte. An empty list leaves just that zero, which is the root
    // name some cases rely on.
    Message& name(std::initializer_list<std::string_view> labels)
    {
        for (auto text : labels)
            label(text);
        return u8(0);
    }
    // The two top bits mark a pointer and the lower 14 hold an offset from the start of the
    // message: target 12 gives 0xC0, 0x0C. It ends a name by itself, so no zero byte follows.
    Message& pointer(uint16_t target) { return u16(static_cast<uint16_t>(0xC000 | target)); }
    // Six 16-bit fields make 12 bytes, so the first question or record starts at offset 12. The
    // counts are written as given, and each case must keep them in step with its records.
    Message& header(uint16_t id, uint16_t flags, uint16_t questions, uint16_t answers, uint16_t authority = 0,
        uint16_t additional = 0)
    {
        return u16(id).u16(flags).u16(questions).u16(answers).u16(authority).u16(additional);
    }
    // Type, class, TTL and the data length of what `data` appends.
    template<typename Data> Message& record(uint16_t type, Data data)
    {
        u16(type).u16(0x8001).u16(0).u16(120);
        size_t length_at = bytes.size();
        u16(0);
        size_t start = bytes.size();
        data(*this);
        size_t length = bytes.size() - start;
        // Fills in the two length bytes reserved above, by index because appending may have moved
        // the vector's storage. An SRV record to box-1.local holds 6 bytes of fixed fields and 6 +
        // 6 + 1 of name, so it stores 0, 19.
        bytes[length_at] = static_cast<uint8_t>(length >> 8);
        bytes[length_at + 1] = static_cast<uint8_t>(length);
        return *this;
    }
    Message& ptr(std::initializer_list<std::string_view> owner, std::initializer_list<std::string_view> target)
    {
        name(owner);
        return record(12, [&](Message& m) { m.name(target); });
    }
    Message& srv(
        std::initializer_list<std::string_view> owner, uint16_t port, std::initializer_list<std::string_view> target)
    {
        name(owner);
        return record(33, [&](Message& m) { m.u16(0).u16(0).u16(port).name(target); });
    }
};

constexpr uint16_t ID = 0x4A21;
constexpr uint16_t RESPONSE = 0x8400;

std::optional<std::vector<DnsRecord>> parse(Message const& message, uint16_t id = ID)
{
    return parse_mdns_reply(message.bytes, id);
}

// Gives an empty list both when the message is refused and when it parses without a match. Cases
// that must tell the two apart call `parse` instead.
std::vector<ServiceHit> hits(Message const& message)
{
    auto records = parse(message);
    return records ? find_service_hits(*records) : std::vector<ServiceHit> {};
}

// The PTR is an answer and the SRV an additional record, so a hit needs both sections. The SRV
// target comes last, which the truncation case depends on.
Message box_reply()
{
    return Message()
        .header(ID, RESPONSE, 0, 1, 0, 1)
        .ptr({ "_veltrix", "_tcp", "local" }, { "Box-1", "_veltrix", "_tcp", "local" })
        .srv({ "Box-1", "_veltrix", "_tcp", "local" }, 8443, { "box-1", "local" });
}

} // namespace

TEST(MdnsQuery, the_service_question_is_thirty_seven_bytes)
{
    Bytes expected { 0xBE, 0xEF, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 8 };
    for (char c : std::string_view("_veltrix"))
        expected.push_back(static_cast<uint8_t>(c));
    expected.push_back(4);
    for (char c : std::string_view("_tcp"))
        expected.push_back(static_cast<uint8_t>(c));
    expected.push_back(5);
    for (char c : std::string_view("local"))
        expected.push_back(static_cast<uint8_t>(c));
    // The closing zero, then type 12 and class 1. The total is 12 + 9 + 5 + 6 + 1 + 4 = 37.
    expected.insert(expected.end(), { 0, 0, 12, 0, 1 });
    auto query = build_mdns_query(0xBEEF, SERVICE_TYPE, TYPE_PTR);
    EXPECT_EQ(query.size(), 37u);
    EXPECT_EQ(query, expected);
}

TEST(MdnsQuery, trailing_dots_go_and_empty_pieces_stay)
{
    auto query = build_mdns_query(1, "a..b..", 1);
    // Cuts off the 12 header bytes and the 4 bytes of type and class. The empty piece between the
    // inner dots becomes a zero length byte, both trailing dots vanish, and the last zero is the
    // name's own end.
    Bytes name(query.begin() + 12, query.end() - 4);
    EXPECT_EQ(name, (Bytes { 1, 'a', 0, 1, 'b', 0 }));
}

TEST(MdnsName, names_are_read_with_their_compression_pointers)
{
    // Offsets: 0 "\x03abc\x00", 5 "\x01x" + pointer to 0, 9 pointer to 5, 11 pointer to 9.
    Bytes message { 3, 'a', 'b', 'c', 0, 1, 'x', 0xC0, 0, 0xC0, 5, 0xC0, 9 };
    struct Case {
        size_t start;
        std::optional<Labels> labels;
        size_t position_after;
    };
    for (auto const& c : std::initializer_list<Case> {
             { 0, Labels { "abc" }, 5 },
             { 5, Labels { "x", "abc" }, 9 },
             { 9, Labels { "x", "abc" }, 11 },
             // A pointer to a pointer that points further back still.
             { 11, Labels { "x", "abc" }, 13 },
         }) {
        // read_dns_name advances this variable. After a pointer it must stand just behind the
        // pointer's two bytes, not behind the labels it led to: the name at 5 continues at offset
        // 0 but ends at 9.
        size_t position = c.start;
        auto labels = read_dns_name(message, position);
        EXPECT_EQ(labels, c.labels) << "at " << c.start;
        if (c.labels) {
            EXPECT_EQ(position, c.position_after) << "at " << c.start;
        }
    }
}

TEST(MdnsName, malformed_names_are_refused)
{
    struct Case {
        char const* what;
        Bytes bytes;
        size_t start;
    };
    // A pointer has to lead further back each time. In "pointer into its own labels" the target 0
    // does lie before the pointer at 2, yet following it would read the same label again. In
    // "pointer forward" the bytes at the target form a complete name, so the direction alone is
    // the reason to refuse it.
    for (auto const& c : std::initializer_list<Case> {
             { "pointer to itself", { 0, 0, 0xC0, 2 }, 2 },
             { "pointer forward", { 0xC0, 2, 1, 'a', 0 }, 0 },
             { "pointer into its own labels", { 1, 'a', 0xC0, 0 }, 0 },
             { "loop of two pointers", { 1, 'a', 0xC0, 4, 0xC0, 2 }, 4 },
             { "label past the end", { 5, 'a', 'b' }, 0 },
             { "no closing zero", { 1, 'a' }, 0 },
             { "reserved tag 01", { 0x40, 0 }, 0 },
             { "reserved tag 10", { 0x80, 0 }, 0 },
             { "pointer cut in half", { 0, 0xC0 }, 1 },
             { "pointer to a pointer pointing forward", { 0, 0xC0, 5, 0xC0, 1, 1, 'a', 0 }, 3 },
             { "start outside", { 0 }, 1 },
         }) {
        size_t position = c.start;
        EXPECT_FALSE(read_dns_name(c.bytes, position)) << c.what;
    }
}

TEST(MdnsName, labels_that_are_not_utf8_are_decoded_lossily)
{
    Bytes message { 2, 0xFF, 'a', 0 };
    size_t position = 0;
    // The stray 0xFF becomes U+FFFD, three bytes in UTF-8, and the `a` survives. The literal is
    // split because the hex escape would otherwise take in that `a`.
    EXPECT_EQ(read_dns_name(message, position),
        (Labels { "\xEF\xBF\xBD"
                  "a" }));
}

TEST(MdnsReply, a_ptr_and_its_srv_give_one_appliance)
{
    // The instance is the first label of the PTR target; the host is the SRV target joined with
    // dots, with none at the end.
    EXPECT_EQ(hits(box_reply()), (std::vector<ServiceHit> { { "Box-1", "box-1.local", 8443 } }));
}

TEST(MdnsReply, datagrams_that_are_no_reply_to_our_query_are_ignored)
{
    auto reply = box_reply();
    Message short_one;
    short_one.bytes.assign(reply.bytes.begin(), reply.bytes.begin() + 11);
    Message query_flag = reply;
    query_flag.bytes[2] = 0x04; // QR clear, authoritative set
    Message truncated = reply;
    truncated.bytes.pop_back(); // the SRV target loses its closing zero

    EXPECT_FALSE(parse(short_one));
    EXPECT_FALSE(parse(query_flag));
    EXPECT_FALSE(parse(reply, 0));
    EXPECT_FALSE(parse(reply, ID + 1));
    EXPECT_FALSE(parse(truncated));
    // Only the QR bit of the flags matters.
    Message odd_flags = reply;
    odd_flags.bytes[2] = 0xFF;
    odd_flags.bytes[3] = 0xFF;
    EXPECT_EQ(hits(odd_flags).size(), 1u);
}

TEST(MdnsReply, one_bad_record_rejects_the_whole_datagram)
{
    // These two records alone would give a hit, so the refusal shows that nothing is kept from a
    // partly readable datagram.
    auto reply = Message()
                     .header(ID, RESPONSE, 0, 2)
                     .ptr({ "_veltrix", "_tcp", "local" }, { "Box-1", "_veltrix", "_tcp", "local" })
                     .srv({ "Box-1", "_veltrix", "_tcp", "local" }, 8443, { "box-1", "local" });
    // A third record is announced but its data length runs past the end.
    reply.bytes[7] = 3;
    reply.name({ "x" }).u16(1).u16(1).u16(0).u16(0).u16(50).u8(1);
    EXPECT_FALSE(parse(reply));

    // An SRV record too short to hold its port.
    auto short_srv = Message().header(ID, RESPONSE, 0, 1).name({ "a" }).u16(33).u16(1).u16(0).u16(0).u16(0);
    // The data length just written is 0, so these four bytes lie behind the record's data and do
    // not count towards it.
    short_srv.u8(0).u8(0).u8(0).u8(0);
    EXPECT_FALSE(parse(short_srv));
}

TEST(MdnsReply, an_srv_in_the_additional_section_pointing_into_the_question_is_found)
{
    Message reply;
    reply.header(ID, RESPONSE, 1, 1, 0, 1);
    // Question at 12: _veltrix._tcp.local PTR IN.
    reply.name({ "_veltrix", "_tcp", "local" }).u16(12).u16(1);
    // Answer: owner -> question name; target "Box-1" + pointer to the question name.
    reply.pointer(12).record(12, [](Message& m) { m.label("Box-1").pointer(12); });
    // The PTR data is 6 bytes of label and 2 of pointer, the last 8 written. The message is 57
    // bytes long here, so this is 49.
    size_t instance_at = reply.bytes.size() - 8; // the "Box-1" label inside the PTR data
    // Additional: SRV owned by the instance (a pointer), target "box-1" + pointer to "local".
    size_t local_at = 12 + 1 + 8 + 1 + 4;
    // The owner reads `Box-1` at 49, then follows the pointer at 55 to offset 12, so records have
    // to be matched on expanded names. `local_at` is 12 + 9 + 5 = 26, the length byte of "local".
    reply.pointer(static_cast<uint16_t>(instance_at)).record(33, [&](Message& m) {
        m.u16(0).u16(0).u16(443).label("box-1").pointer(static_cast<uint16_t>(local_at));
    });
    EXPECT_EQ(hits(reply), (std::vector<ServiceHit> { { "Box-1", "box-1.local", 443 } }));
}

TEST(MdnsReply, only_the_service_type_is_accepted_in_any_letter_case)
{
    struct Case {
        std::initializer_list<std::string_view> owner;
        size_t expected;
    };
    for (auto const& c : std::initializer_list<Case> {
             { { "_VELTRIX", "_TCP", "LOCAL" }, 1 },
             { { "_Veltrix", "_tcp", "Local" }, 1 },
             { { "_veltrix", "_udp", "local" }, 0 },
             { { "_veltrix", "_tcp" }, 0 },
             { { "_veltrix", "_tcp", "local", "x" }, 0 },
         }) {
        // The SRV owner differs from the PTR target in letter case in every row, so a hit also
        // needs that comparison to ignore case. What varies between rows is the PTR owner, which
        // must have exactly the three service labels.
        auto reply = Message()
                         .header(ID, RESPONSE, 0, 2)
                         .ptr(c.owner, { "Box-1", "_veltrix", "_tcp", "local" })
                         .srv({ "box-1", "_VELTRIX", "_tcp", "local" }, 80, { "h", "local" });
        EXPECT_EQ(hits(reply).size(), c.expected) << *c.owner.begin();
    }
}

TEST(MdnsReply, a_ptr_needs_its_srv_and_takes_the_first_one)
{
    auto without = Message()
                       .header(ID, RESPONSE, 0, 1)
                       .ptr({ "_veltrix", "_tcp", "local" }, { "Box-1", "_veltrix", "_tcp", "local" });
    EXPECT_TRUE(hits(without).empty());

    auto other_instance = Message()
                              .header(ID, RESPONSE, 0, 2)
                              .ptr({ "_veltrix", "_tcp", "local" }, { "Box-1", "_veltrix", "_tcp", "local" })
                              .srv({ "Box-2", "_veltrix", "_tcp", "local" }, 80, { "h", "local" });
    EXPECT_TRUE(hits(other_instance).empty());

    // The three records sit in the answer, authority and additional sections, with one SRV ahead
    // of its PTR. Sections are searched together, and the first SRV in message order wins.
    auto two = Message()
                   .header(ID, RESPONSE, 0, 1, 1, 1)
                   .srv({ "Box-1", "_veltrix", "_tcp", "local" }, 1111, { "first", "local" })
                   .ptr({ "_veltrix", "_tcp", "local" }, { "Box-1", "_veltrix", "_tcp", "local" })
                   .srv({ "Box-1", "_veltrix", "_tcp", "local" }, 2222, { "second", "local" });
    EXPECT_EQ(hits(two), (std::vector<ServiceHit> { { "Box-1", "first.local", 1111 } }));

    // A PTR to the root name has no instance label; an SRV to the root gives an empty host.
    auto empty_instance = Message().header(ID, RESPONSE, 0, 2).ptr({ "_veltrix", "_tcp", "local" }, {});
    // This SRV is owned by the root as well, so it equals the PTR target. The empty result
    // therefore comes from the lacking instance label, not from a lacking SRV.
    empty_instance.name({}).record(33, [](Message& m) { m.u16(0).u16(0).u16(1).name({}); });
    EXPECT_TRUE(hits(empty_instance).empty());
    auto root_target = Message()
                           .header(ID, RESPONSE, 0, 2)
                           .ptr({ "_veltrix", "_tcp", "local" }, { "B", "_veltrix", "_tcp", "local" })
                           .srv({ "B", "_veltrix", "_tcp", "local" }, 7, {});
    EXPECT_EQ(hits(root_target), (std::vector<ServiceHit> { { "B", "", 7 } }));
}

TEST(MdnsReply, labels_compare_folding_ascii_capitals_only)
{
    std::vector<std::string> a { "Box", "\xC3\x89t\xC3\xA9" }; // "Été"
    std::vector<std::string> b { "bOX", "\xC3\x89t\xC3\xA9" };
    std::vector<std::string> c { "box", "\xC3\xA9t\xC3\xA9" }; // "été": not folded
    EXPECT_TRUE(eq_ignore_ascii_case_slices(a, b));
    EXPECT_FALSE(eq_ignore_ascii_case_slices(a, c));
    EXPECT_FALSE(eq_ignore_ascii_case_slices(std::vector<std::string> { "a" }, std::vector<std::string> { "a", "" }));
    EXPECT_TRUE(eq_ignore_ascii_case_slices(std::vector<std::string> {}, std::vector<std::string> {}));
}

TEST(MdnsName, names_above_two_hundred_fifty_five_bytes_are_refused)
{
    // Labels of these lengths, written out in full. The wire length counts every
    // length byte and the closing zero.
    struct Case {
        std::vector<size_t> label_lengths;
        bool accepted;
    };
    for (auto const& c : std::initializer_list<Case> {
             { { 63, 63, 63, 61 }, true }, // 3 x 64 + 62 + 1 = 255: the limit itself
             { { 62, 62, 62, 62 }, true }, // 253
             { { 63, 63, 63, 62 }, false }, // 256
             { { 63, 63, 63, 63 }, false }, // 257
             { std::vector<size_t>(127, 1), true }, // 127 x 2 + 1 = 255
             { std::vector<size_t>(128, 1), false }, // 257
         }) {
        Bytes message;
        for (auto length : c.label_lengths) {
            message.push_back(static_cast<uint8_t>(length));
            message.insert(message.end(), length, 'a');
        }
        message.push_back(0);
        size_t position = 0;
        EXPECT_EQ(read_dns_name(message, position).has_value(), c.accepted)
            << c.label_lengths.size() << " labels, the first of " << c.label_lengths.front();
    }

    // A long name built from pointers: each name adds one 60-byte label in front of
    // the previous one, so the fifth reaches 5 x 61 + 1 = 306 bytes with 63 on the wire.
    Bytes chain;
    std::vector<size_t> starts;
    // The names start at 0, 62, 125, 188 and 251: the first takes 1 + 60 + 1 bytes, the others 1 +
    // 60 + 2. Each pointer leads back to the name before, so length is the one reason left for a
    // refusal.
    for (int i = 0; i < 5; ++i) {
        starts.push_back(chain.size());
        chain.push_back(60);
        chain.insert(chain.end(), 60, static_cast<uint8_t>('a' + i));
        if (i == 0) {
            chain.push_back(0);
        } else {
            chain.push_back(static_cast<uint8_t>(0xC0 | (starts[i - 1] >> 8)));
            chain.push_back(static_cast<uint8_t>(starts[i - 1]));
        }
    }
    size_t position = starts[3];
    auto four = read_dns_name(chain, position);
    ASSERT_TRUE(four);
    EXPECT_EQ(four->size(), 4u); // 4 x 61 + 1 = 245
    // The limit applies to the expanded name, added up across the jumps; counting anew after each
    // pointer would let this one through.
    position = starts[4];
    EXPECT_FALSE(read_dns_name(chain, position));
}

TEST(MdnsReply, control_bytes_in_the_instance_or_host_are_refused)
{
    struct Case {
        std::string_view instance;
        std::string_view host;
        bool kept;
    };
    using namespace std::string_view_literals;
    // The `sv` suffix keeps the embedded zero byte; a plain literal would end the view at "Box".
    // The octal escape `\000` is followed by the digit 1. `~` is 0x7E, the neighbour of the
    // refused 0x7F, and 0x1F is the last control byte before the space.
    for (auto const& c : std::initializer_list<Case> {
             { "Box-1", "box-1", true },
             { "Box \xC3\xA9t\xC3\xA9", "box-1", true }, // UTF-8 beyond ASCII is fine
             { "Box~1", "box-1", true },
             { "Box\0001"sv, "box-1", false },
             { "Box\x1b[31m", "box-1", false },
             { "Box\n1", "box-1", false },
             { "Box\x1f", "box-1", false },
             { "Box\x7f", "box-1", false },
             { "Box-1", "box\0001"sv, false },
             { "Box-1", "\x1b]0;x\x07", false },
             { "Box-1", "box\t1", false },
         }) {
        // The instance goes into the PTR target and the SRV owner alike, so the two still match
        // and a lost hit is down to the control byte.
        auto reply = Message()
                         .header(ID, RESPONSE, 0, 2)
                         .ptr({ "_veltrix", "_tcp", "local" }, { c.instance, "_veltrix", "_tcp", "local" })
                         .srv({ c.instance, "_veltrix", "_tcp", "local" }, 80, { c.host, "local" });
        EXPECT_EQ(hits(reply).size(), c.kept ? 1u : 0u) << ::testing::PrintToString(std::string(c.instance)) << " "
                                                        << ::testing::PrintToString(std::string(c.host));
    }
}
