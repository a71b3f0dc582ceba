#pragma once

#include "base/async/runtime.h"
#include "base/error.h"
#include "base/json/json.h"
#include "core/discovery/discovery_interfaces.h"
#include "records/proxy.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

// `lan_discover_boxes`: one multicast DNS question for the appliances' service type
// on every usable local interface, from sockets of our own on ephemeral ports, whose
// unicast replies (RFC 6762, 6.7) are read until each socket's listening window
// closes. All sockets of a call wait side by side on the runtime, each window a timer,
// so a call lasts about one window however many interfaces there are and holds no
// thread while it listens. Nothing is kept between calls.
namespace zephrin::discovery {

// The command's result as compact JSON text: "[]" for an empty list.
std::string serialize_lan_appliances(std::vector<records::LanAppliance> const&);

// One appliance as seen on one socket.
struct DiscoveryFinding {
    std::string name;
    std::string host;
    std::string interface;
    std::vector<Ipv4Address> local_ipv4;
    uint16_t port { 0 };
    IpAddress source;
};

inline constexpr size_t MAX_BOXES = 256;
// Senders spoofing a new source address for every reply still end here.
inline constexpr size_t MAX_FINDINGS = 4096;

// The boxes one call keeps, shared by all its sockets: the first MAX_BOXES distinct
// keys (host with ASCII case ignored, port) to answer, in arrival order; a finding of
// any later box is dropped as it arrives. A finding that repeats one already kept on
// the same socket (same box, same sender) adds nothing to the merge and is dropped
// as well, and no more than MAX_FINDINGS are kept in all, so a flood of replies
// cannot grow the call's memory.
class BoxAdmission {
public:
    bool admit(DiscoveryFinding const&, size_t socket);
    size_t box_count() const { return m_boxes.size(); }

private:
    std::set<std::pair<std::string, uint16_t>> m_boxes;
    std::set<std::tuple<size_t, std::string, uint16_t, std::string>> m_seen;
};

// One appliance per host (ASCII case ignored) and port, in order of that key; name
// and host from its first finding.
std::vector<records::LanAppliance> merge_discovered(std::vector<DiscoveryFinding> const&);

inline constexpr uint64_t DEFAULT_WINDOW_MS = 1500;
inline constexpr uint64_t MAX_WINDOW_MS = 5000;

// The listening window: `timeoutMs` up to 5000, 1500 when absent; 0 stays 0.
std::chrono::nanoseconds discovery_window(std::optional<uint64_t> timeout_ms);

// Whether a datagram is taken as a reply at all, before its id is read: it must come
// from the multicast DNS port or from the link of the interface that was asked.
bool is_acceptable_reply_source(
    DiscoveryInterface const&, IpAddress const& source, uint16_t source_port, uint32_t scope_id);

struct DiscoveryOptions {
    std::chrono::nanoseconds window = std::chrono::milliseconds(DEFAULT_WINDOW_MS);
    // The interface lister; the system's (getifaddrs) when empty.
    std::function<ErrorOr<std::vector<InterfaceAddress>>()> list_addresses;
};

// The whole discovery; `done` gets its result on `reply_on` once every window has
// closed. Fails only when the interfaces cannot be listed, with "Unable to list
// network interfaces: " and the system's text; every later failure only leaves
// something out. The interfaces are listed and the sockets opened before this returns.
void discover_boxes(Runtime&, DiscoveryOptions const&, Sequence reply_on,
    std::function<void(ErrorOr<std::vector<records::LanAppliance>>)> done);

// The command's work: `timeoutMs` (optional); `done` gets the array of records::LanAppliance or
// the error.
void lan_discover_boxes(
    Runtime&, std::optional<uint64_t> timeout_ms, Sequence reply_on, std::function<void(ErrorOr<OrderedJson>)> done);

} // namespace zephrin::discovery
