/*
 * Turns the system's address list into the interfaces a discovery can use, and later tells whether
 * a reply came from one of them. The steps chain: list_interface_addresses gives one entry per
 * address, select_discovery_interfaces filters the entries and groups them by name, and
 * is_on_interface_link compares a source with the prefixes gathered in a group. Addresses are byte
 * arrays in network order throughout, so formatting and prefix comparison work from the first byte
 * on. Nothing is kept between calls.
 */
#include "core/discovery/discovery_interfaces.h"

#include "base/text/unicode.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace zephrin::discovery {

namespace {

    bool is_loopback(IpAddress const& address)
    {
        if (auto const* v4 = std::get_if<Ipv4Address>(&address))
            return (*v4)[0] == 127;
        static constexpr Ipv6Address LOOPBACK { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 };
        return std::get<Ipv6Address>(address) == LOOPBACK;
    }

    template<size_t N> uint8_t prefix_length_of(std::array<uint8_t, N> const& mask)
    {
        uint8_t bits = 0;
        for (uint8_t byte : mask) {
            // A mask is contiguous ones; count them up to the first zero.
            for (int bit = 7; bit >= 0; --bit) {
                if (!(byte & (1 << bit)))
                    return bits;
                ++bits;
            }
        }
        return bits;
    }

    template<size_t N>
    bool same_network(std::array<uint8_t, N> const& a, std::array<uint8_t, N> const& b, uint8_t prefix_length)
    {
        // The cap keeps `whole` within the array; when bits are left over, `whole` is below N, so
        // reading a[whole] stays in bounds.
        size_t bits = std::min<size_t>(prefix_length, N * 8);
        size_t whole = bits / 8;
        if (!std::equal(a.begin(), a.begin() + static_cast<ptrdiff_t>(whole), b.begin()))
            return false;
        size_t rest = bits % 8;
        if (rest == 0)
            return true;
        auto mask = static_cast<uint8_t>(0xFF << (8 - rest));
        return (a[whole] & mask) == (b[whole] & mask);
    }

    // Tests the ten fixed bits of fe80::/10, which spans fe80 to febf in the first group.
    bool is_ipv6_link_local(Ipv6Address const& address) { return address[0] == 0xFE && (address[1] & 0xC0) == 0x80; }

} // namespace

std::string format_ipv4(Ipv4Address const& address)
{
    return fmt::format("{}.{}.{}.{}", address[0], address[1], address[2], address[3]);
}

std::string format_ipv6(Ipv6Address const& address)
{
    std::array<uint16_t, 8> groups {};
    for (size_t i = 0; i < 8; ++i)
        groups[i] = static_cast<uint16_t>((address[2 * i] << 8) | address[2 * i + 1]);

    bool mapped = std::all_of(groups.begin(), groups.begin() + 5, [](uint16_t group) { return group == 0; })
        && groups[5] == 0xFFFF;
    if (mapped)
        return fmt::format("::ffff:{}.{}.{}.{}", address[12], address[13], address[14], address[15]);

    // The longest run of zero groups, the first of equal ones; a single zero group
    // is written out.
    size_t best_start = 8, best_length = 0;
    for (size_t i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        size_t start = i;
        while (i < 8 && groups[i] == 0)
            ++i;
        // The strict comparison keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 becomes
        // 2001:db8::1:0:0:1.
        if (i - start > best_length) {
            best_start = start;
            best_length = i - start;
        }
    }
    // 8 is an index the writing loop never reaches, so no "::" is written.
    if (best_length < 2)
        best_start = 8;

    std::string text;
    for (size_t i = 0; i < 8; ++i) {
        if (i == best_start) {
            text += "::";
            // The loop's own increment skips the last zero group. For ::1 the run starts at 0 with
            // length 7, so `i` becomes 6, then 7, and only the final group is written.
            i += best_length - 1;
            continue;
        }
        if (!text.empty() && !text.ends_with(':'))
            text += ':';
        text += fmt::format("{:x}", groups[i]);
    }
    return text;
}

std::string format_ip(IpAddress const& address)
{
    if (auto const* v4 = std::get_if<Ipv4Address>(&address))
        return format_ipv4(*v4);
    return format_ipv6(std::get<Ipv6Address>(address));
}

ErrorOr<std::vector<InterfaceAddress>> list_interface_addresses()
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return make_error(Error::from_errno("", errno));
    std::vector<InterfaceAddress> entries;
    for (ifaddrs const* entry = list; entry; entry = entry->ifa_next) {
        // getifaddrs may list an interface without an address, which leaves ifa_addr null.
        if (!entry->ifa_addr || !entry->ifa_name)
            continue;
        InterfaceAddress address;
        address.name = entry->ifa_name;
        int family = entry->ifa_addr->sa_family;
        if (family == AF_INET) {
            Ipv4Address bytes {};
            std::memcpy(bytes.data(), &reinterpret_cast<sockaddr_in const*>(entry->ifa_addr)->sin_addr, 4);
            address.address = bytes;
            if (entry->ifa_netmask) {
                Ipv4Address mask {};
                std::memcpy(mask.data(), &reinterpret_cast<sockaddr_in const*>(entry->ifa_netmask)->sin_addr, 4);
                address.prefix_length = prefix_length_of(mask);
            }
        } else if (family == AF_INET6) {
            Ipv6Address bytes {};
            std::memcpy(bytes.data(), &reinterpret_cast<sockaddr_in6 const*>(entry->ifa_addr)->sin6_addr, 16);
            address.address = bytes;
            if (entry->ifa_netmask) {
                Ipv6Address mask {};
                std::memcpy(mask.data(), &reinterpret_cast<sockaddr_in6 const*>(entry->ifa_netmask)->sin6_addr, 16);
                address.prefix_length = prefix_length_of(mask);
            }
        } else {
            // Other families, such as the link-layer entries Linux lists, carry no IP address.
            continue;
        }
        if (unsigned index = ::if_nametoindex(entry->ifa_name); index != 0)
            address.index = index;
        // IFF_RUNNING mirrors the operational state (RFC 2863 "up").
        address.up = (entry->ifa_flags & IFF_UP) && (entry->ifa_flags & IFF_RUNNING);
        address.point_to_point = entry->ifa_flags & IFF_POINTOPOINT;
        entries.push_back(std::move(address));
    }
    ::freeifaddrs(list);
    return entries;
}

std::vector<DiscoveryInterface> select_discovery_interfaces(std::vector<InterfaceAddress> const& entries)
{
    // Names are collected in a pass of their own because a loopback address may be listed after
    // other addresses of its interface, and one such address rules out all of them.
    std::vector<std::string> loopback_names;
    for (auto const& entry : entries) {
        if (is_loopback(entry.address))
            loopback_names.push_back(entry.name);
    }

    std::vector<DiscoveryInterface> interfaces;
    for (auto const& entry : entries) {
        if (std::find(loopback_names.begin(), loopback_names.end(), entry.name) != loopback_names.end())
            continue;
        if (entry.point_to_point || !entry.up)
            continue;
        auto found = std::find_if(interfaces.begin(), interfaces.end(),
            [&](DiscoveryInterface const& candidate) { return candidate.name == entry.name; });
        if (found == interfaces.end()) {
            interfaces.push_back({ entry.name, {}, entry.index, false, {} });
            found = std::prev(interfaces.end());
        }
        if (auto const* v4 = std::get_if<Ipv4Address>(&entry.address))
            found->ipv4_addresses.push_back(*v4);
        else
            found->has_ipv6 = true;
        found->links.push_back({ entry.address, entry.prefix_length });
    }

    // Sorting comes before the cut, so the interfaces that remain do not depend on the system's
    // order. Names are decoded last, which keeps both grouping and sorting on the original bytes.
    std::stable_sort(interfaces.begin(), interfaces.end(),
        [](DiscoveryInterface const& a, DiscoveryInterface const& b) { return a.name < b.name; });
    if (interfaces.size() > MAX_DISCOVERY_INTERFACES)
        interfaces.resize(MAX_DISCOVERY_INTERFACES);
    // Names reach the interface as JSON text, which must be UTF-8.
    for (auto& interface : interfaces)
        interface.name = unicode::decode_utf8_lossy(interface.name);
    return interfaces;
}

bool is_on_interface_link(DiscoveryInterface const& interface, IpAddress const& source, uint32_t scope_id)
{
    if (auto const* v6 = std::get_if<Ipv6Address>(&source)) {
        // Every IPv6 link uses the same fe80::/10 range, so the prefix cannot tell links apart and
        // the arrival index decides alone. An interface without an index never matches such a
        // source.
        if (is_ipv6_link_local(*v6))
            return interface.index && scope_id == *interface.index;
    }
    for (auto const& link : interface.links) {
        // Skips links of the other family; the std::get below would throw on a mismatch.
        if (link.address.index() != source.index())
            continue;
        bool same = std::visit(
            [&](auto const& own) {
                using Address = std::decay_t<decltype(own)>;
                return same_network(own, std::get<Address>(source), link.prefix_length);
            },
            link.address);
        if (same)
            return true;
    }
    return false;
}

} // namespace zephrin::discovery
