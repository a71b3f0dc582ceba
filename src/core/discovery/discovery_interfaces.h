#pragma once

#include "base/error.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// The local interfaces a discovery asks on, and the addresses it deals in.
namespace zephrin::discovery {

using Ipv4Address = std::array<uint8_t, 4>;
using Ipv6Address = std::array<uint8_t, 16>;
using IpAddress = std::variant<Ipv4Address, Ipv6Address>;

// Dotted decimal.
std::string format_ipv4(Ipv4Address const&);
// The text form of RFC 5952: lower case, the longest run of two or more zero groups
// (the first of equal runs) as "::", and an IPv4-mapped address in mixed notation.
std::string format_ipv6(Ipv6Address const&);
std::string format_ip(IpAddress const&);

// One address assigned to a local interface, as the interface lister gives it.
struct InterfaceAddress {
    std::string name;
    IpAddress address;
    // The length of the address's network prefix: which peers share its link.
    uint8_t prefix_length { 0 };
    // Absent when the system gives none (zero).
    std::optional<uint32_t> index;
    // The interface's operational status is up.
    bool up { false };
    bool point_to_point { false };
};

// Every address of every local interface (getifaddrs), in the system's order. The
// error is the system's text.
[[nodiscard]] ErrorOr<std::vector<InterfaceAddress>> list_interface_addresses();

// A network one of the interface's addresses lies on.
struct LinkPrefix {
    IpAddress address;
    uint8_t prefix_length { 0 };
};

// One usable local interface.
struct DiscoveryInterface {
    // Valid UTF-8: a name that is not becomes its lossy decoding.
    std::string name;
    std::vector<Ipv4Address> ipv4_addresses;
    // That of the first listed address of the interface.
    std::optional<uint32_t> index;
    bool has_ipv6 { false };
    // Every network of the interface's kept addresses, both families, for telling
    // whether a reply came from this link.
    std::vector<LinkPrefix> links;
};

inline constexpr size_t MAX_DISCOVERY_INTERFACES = 24;

// The interfaces worth asking on: up, not point-to-point, without any loopback
// address; one record per name in the order of first appearance, then ordered by name
// (bytes) and cut to MAX_DISCOVERY_INTERFACES.
std::vector<DiscoveryInterface> select_discovery_interfaces(std::vector<InterfaceAddress> const&);

// Whether `source` lies on the interface's link: in the network of one of its
// addresses, or an IPv6 link-local address that arrived on this interface
// (`scope_id` is the arrival interface's index for those).
bool is_on_interface_link(DiscoveryInterface const&, IpAddress const& source, uint32_t scope_id);

} // namespace zephrin::discovery
