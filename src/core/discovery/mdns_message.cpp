/*
 * Encodes the multicast DNS question as bytes and turns the bytes of a reply into appliance hits.
 * parse_mdns_reply walks header, questions and records with one running position, has
 * read_dns_name read each name, and puts the records of all three sections into one list.
 * find_service_hits then takes the PTR records of the service type and lets resolve_instance
 * search that same list for the SRV record, so neither section nor order matters. The parser
 * refuses a malformed reply whole, while an instance without a usable SRV record costs only its
 * own hit.
 */
#include "core/discovery/mdns_message.h"

#include "base/error.h"
#include "base/text/ascii.h"
#include "base/text/unicode.h"

#include <algorithm>

namespace zephrin::discovery {

namespace {

    // Big-endian, as DNS sends numbers: bytes 0x14 0xE9 give 5353. There is no bounds check here,
    // so the caller must know that at + 1 lies inside the message.
    uint16_t read_u16(std::span<uint8_t const> message, size_t at)
    {
        return static_cast<uint16_t>((message[at] << 8) | message[at + 1]);
    }

    void append_u16(std::vector<uint8_t>& out, uint16_t value)
    {
        out.push_back(static_cast<uint8_t>(value >> 8));
        out.push_back(static_cast<uint8_t>(value & 0xFF));
    }

    constexpr uint8_t TAG_MASK = 0xC0;
    constexpr uint8_t TAG_LABEL = 0x00;
    constexpr uint8_t TAG_POINTER = 0xC0;
    // RFC 1035, 2.3.4: a name takes at most 255 bytes on the wire once every pointer
    // is followed, counting each label's length byte and the closing zero.
    constexpr size_t MAX_NAME_WIRE_LENGTH = 255;

    // Names from the network end up in the page's text and in logs; a control byte
    // there (a NUL, an escape sequence) has no place in a host or instance name.
    bool has_control_byte(std::string_view text)
    {
        return std::any_of(text.begin(), text.end(), [](char c) {
            // Where char is signed, the bytes of a UTF-8 sequence are negative and would pass for
            // values below 0x20 without this cast.
            auto byte = static_cast<unsigned char>(c);
            return byte < 0x20 || byte == 0x7F;
        });
    }

    // Splits the service type into the form read_dns_name returns, here three labels, so that
    // owners can be compared label by label.
    Labels service_labels()
    {
        Labels labels;
        std::string_view rest = SERVICE_TYPE;
        while (true) {
            auto dot = rest.find('.');
            labels.emplace_back(rest.substr(0, dot));
            if (dot == std::string_view::npos)
                return labels;
            rest.remove_prefix(dot + 1);
        }
    }

    std::string join_labels(Labels const& labels)
    {
        std::string text;
        for (size_t i = 0; i < labels.size(); ++i) {
            if (i > 0)
                text += '.';
            text += labels[i];
        }
        return text;
    }

} // namespace

// For "_veltrix._tcp.local" this gives 37 bytes: 12 of header, 21 of name (9 + 5 + 6 and the
// closing zero) and 4 of type and class.
std::vector<uint8_t> build_mdns_query(uint16_t id, std::string_view name, uint16_t type)
{
    std::vector<uint8_t> query;
    query.reserve(64);
    append_u16(query, id);
    append_u16(query, 0x0000); // a standard query, no flag set
    append_u16(query, 1); // one question
    append_u16(query, 0);
    append_u16(query, 0);
    append_u16(query, 0);

    while (name.ends_with('.'))
        name.remove_suffix(1);
    while (true) {
        auto dot = name.find('.');
        auto label = name.substr(0, dot);
        // Only fixed names are asked for; a label above 63 bytes would be a bug.
        VERIFY(label.size() <= 63);
        query.push_back(static_cast<uint8_t>(label.size()));
        query.insert(query.end(), label.begin(), label.end());
        if (dot == std::string_view::npos)
            break;
        name.remove_prefix(dot + 1);
    }
    query.push_back(0);
    append_u16(query, type);
    append_u16(query, 0x0001); // class IN, unicast-response bit clear
    return query;
}

std::optional<Labels> read_dns_name(std::span<uint8_t const> message, size_t& position)
{
    Labels labels;
    // Every pointer must point strictly before the start of the run of labels it
    // continues, so the targets strictly decrease and reading always ends.
    size_t limit = position;
    bool jumped = false;
    size_t cursor = position;
    size_t wire_length = 1; // the closing zero

    while (true) {
        if (cursor >= message.size())
            return std::nullopt;
        uint8_t byte = message[cursor];
        if (byte == 0) {
            // After a jump the cursor is somewhere earlier in the message, and position was
            // already set behind the first pointer.
            if (!jumped)
                position = cursor + 1;
            return labels;
        }
        uint8_t tag = byte & TAG_MASK;
        if (tag == TAG_POINTER) {
            if (cursor + 1 >= message.size())
                return std::nullopt;
            // The offset is the low 14 bits of the two bytes, counted from the start of the
            // message: 0xC0 0x0C means byte 12.
            size_t target = static_cast<size_t>(((byte & 0x3F) << 8) | message[cursor + 1]);
            if (target >= limit)
                return std::nullopt;
            // Only the first pointer sets position, since the name as written ends there. A name
            // at 40 made of the label "box" and a pointer takes 4 + 2 bytes, so position becomes
            // 46.
            if (!jumped)
                position = cursor + 2;
            // Chains of pointers: each must point before the one it came from.
            while (true) {
                if (target >= message.size())
                    return std::nullopt;
                uint8_t at_target = message[target];
                if (at_target == 0)
                    return labels;
                uint8_t target_tag = at_target & TAG_MASK;
                if (target_tag == TAG_POINTER) {
                    if (target + 1 >= message.size())
                        return std::nullopt;
                    size_t next = static_cast<size_t>(((at_target & 0x3F) << 8) | message[target + 1]);
                    if (next >= target)
                        return std::nullopt;
                    target = next;
                    continue;
                }
                if (target_tag != TAG_LABEL)
                    return std::nullopt;
                jumped = true;
                // The labels now being read start here, so the next pointer has to aim below this
                // offset, not merely below the name's first byte.
                limit = target;
                cursor = target;
                break;
            }
            continue;
        }
        if (tag != TAG_LABEL)
            return std::nullopt;
        size_t length = byte;
        if (cursor + 1 + length > message.size())
            return std::nullopt;
        // Counts raw bytes before decoding, because U+FFFD can make the stored text longer than
        // what was sent.
        wire_length += 1 + length;
        if (wire_length > MAX_NAME_WIRE_LENGTH)
            return std::nullopt;
        auto const* start = reinterpret_cast<char const*>(message.data() + cursor + 1);
        labels.push_back(unicode::decode_utf8_lossy(std::string_view(start, length)));
        cursor += 1 + length;
    }
}

std::optional<std::vector<DnsRecord>> parse_mdns_reply(std::span<uint8_t const> message, uint16_t id)
{
    // The size test comes first because the id and the flags are read from the twelve header
    // bytes. The top bit of byte 2 marks a response, so an echoed query is refused.
    if (message.size() < 12 || read_u16(message, 0) != id || (message[2] & 0x80) == 0)
        return std::nullopt;
    size_t questions = read_u16(message, 4);
    // Summed as size_t: three counts of 65535 make 196605, which 16 bits cannot hold.
    size_t records_count = size_t(read_u16(message, 6)) + read_u16(message, 8) + read_u16(message, 10);
    size_t position = 12;

    for (size_t i = 0; i < questions; ++i) {
        if (!read_dns_name(message, position))
            return std::nullopt;
        // Skips the question's type and class. Should that lead past the end, the next name read
        // fails.
        position += 4;
    }

    // Each record takes at least eleven bytes, so a count larger than the datagram
    // can hold ends in a rejection long before the loop would.
    std::vector<DnsRecord> records;
    for (size_t i = 0; i < records_count; ++i) {
        auto owner = read_dns_name(message, position);
        if (!owner)
            return std::nullopt;
        size_t p = position;
        // The ten fixed bytes after the owner are type, class, time to live and data length; the
        // last of them is at p + 9.
        if (!(p + 9 < message.size()))
            return std::nullopt;
        size_t end = p + 10 + read_u16(message, p + 8);
        if (end > message.size())
            return std::nullopt;

        DnsRecord record { std::move(*owner), OtherData {} };
        switch (read_u16(message, p)) {
        case TYPE_PTR: {
            size_t at = p + 10;
            auto target = read_dns_name(message, at);
            if (!target)
                return std::nullopt;
            record.data = PtrData { std::move(*target) };
            break;
        }
        case TYPE_SRV: {
            if (!(p + 15 < message.size()))
                return std::nullopt;
            // SRV data opens with priority and weight, two bytes each, so the port is at p + 14
            // and the target name at p + 16.
            uint16_t port = read_u16(message, p + 14);
            size_t at = p + 16;
            auto target = read_dns_name(message, at);
            if (!target)
                return std::nullopt;
            record.data = SrvData { std::move(*target), port };
            break;
        }
        default:
            break;
        }
        records.push_back(std::move(record));
        // The next record starts where the data length says, however many bytes of the data were
        // read, which also steps over types that are not read.
        position = end;
    }
    return records;
}

// Comparing by label keeps a dot inside a label distinct from a separator: {"a.b"} and {"a", "b"}
// differ although both join to the same text.
bool eq_ignore_ascii_case_slices(std::span<std::string const> a, std::span<std::string const> b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].size() != b[i].size())
            return false;
        for (size_t j = 0; j < a[i].size(); ++j) {
            if (ascii::to_lower(a[i][j]) != ascii::to_lower(b[i][j]))
                return false;
        }
    }
    return true;
}

std::optional<ServiceHit> resolve_instance(std::vector<DnsRecord> const& records, Labels const& instance)
{
    for (auto const& record : records) {
        auto const* srv = std::get_if<SrvData>(&record.data);
        if (!srv || !eq_ignore_ascii_case_slices(record.owner, instance))
            continue;
        // An empty instance matches a record owned by the root name, and front() below needs at
        // least one label.
        if (instance.empty())
            return std::nullopt;
        auto host = join_labels(srv->target);
        // The first matching SRV record decides: if its text is refused, later ones for the same
        // instance are not tried.
        if (has_control_byte(instance.front()) || has_control_byte(host))
            return std::nullopt;
        return ServiceHit { instance.front(), std::move(host), srv->port };
    }
    return std::nullopt;
}

std::vector<ServiceHit> find_service_hits(std::vector<DnsRecord> const& records)
{
    static Labels const service = service_labels();
    std::vector<ServiceHit> hits;
    for (auto const& record : records) {
        auto const* ptr = std::get_if<PtrData>(&record.data);
        if (!ptr || !eq_ignore_ascii_case_slices(record.owner, service))
            continue;
        // Repeated PTR records give repeated hits; nothing is merged here.
        if (auto hit = resolve_instance(records, ptr->target))
            hits.push_back(std::move(*hit));
    }
    return hits;
}

} // namespace zephrin::discovery
