#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The DNS messages of a one-shot multicast DNS query: the question we send and the
// reading of the replies. Pure functions over bytes; any thread may call them. The
// reader treats every datagram as hostile: every offset is checked against its
// length, and compression pointers may only point backwards, so no message can make
// the reader loop or read outside the datagram.
namespace zephrin::discovery {

// The DNS-SD service type the appliances announce.
inline constexpr std::string_view SERVICE_TYPE = "_veltrix._tcp.local";
inline constexpr uint16_t TYPE_PTR = 12;
inline constexpr uint16_t TYPE_SRV = 33;

using Labels = std::vector<std::string>;

struct PtrData {
    Labels target;
};

struct SrvData {
    Labels target;
    uint16_t port { 0 };
};

// A record of a type that is not read.
struct OtherData { };

// One resource record of a reply.
struct DnsRecord {
    Labels owner;
    std::variant<PtrData, SrvData, OtherData> data;
};

// One appliance named by a PTR record and described by its SRV record.
struct ServiceHit {
    std::string name;
    std::string host;
    uint16_t port { 0 };

    bool operator==(ServiceHit const&) const = default;
};

// A query with one question of `type`, class IN, for `name`: trailing dots removed,
// the rest split at every dot (empty pieces kept).
std::vector<uint8_t> build_mdns_query(uint16_t id, std::string_view name, uint16_t type);

// The name at `position`, which moves past the name as it is written there (a
// followed pointer counts two bytes). Nothing when the name is malformed, which
// includes a name above RFC 1035's 255 bytes once its pointers are followed (labels
// cannot pass 63 bytes: a longer length byte has a reserved tag). Labels are UTF-8
// text; an ill-formed sequence becomes U+FFFD.
std::optional<Labels> read_dns_name(std::span<uint8_t const> message, size_t& position);

// The records of the answer, authority and additional sections of a reply carrying
// `id`. Nothing when the datagram is too short, carries another id, is not a
// response, or holds one malformed name or record.
std::optional<std::vector<DnsRecord>> parse_mdns_reply(std::span<uint8_t const> message, uint16_t id);

// One hit per PTR record of the service type whose instance has its SRV record in
// the same reply, in record order.
std::vector<ServiceHit> find_service_hits(std::vector<DnsRecord> const& records);

// The hit for one instance: its first SRV record in record order. Nothing when the
// instance label or the host holds a control byte (below 0x20, or 0x7F).
std::optional<ServiceHit> resolve_instance(std::vector<DnsRecord> const& records, Labels const& instance);

// Same number of labels, each equal once ASCII capitals are folded (nothing else is).
bool eq_ignore_ascii_case_slices(std::span<std::string const> a, std::span<std::string const> b);

} // namespace zephrin::discovery
