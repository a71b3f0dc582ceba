#pragma once

#include "base/async/runtime.h"
#include "base/error.h"
#include "base/files/paths.h"
#include "base/json/json.h"
#include "records/proxy.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zephrin::network {
struct TrustedCaLoad;
}

// `probe_box_health`: one GET to an appliance's URL within a bounded time, trusting
// the trusted CA bundle besides the system's roots, reported in one result that never
// fails. Each probe builds its own client and reads the bundle anew; probes share
// nothing, so any number may run at once. The request waits on the runtime and holds no
// thread, whatever its time-out (up to 30 s).
namespace zephrin::discovery {

// `timeoutMs` brought into 500..30000 ms; 5000 ms when absent.
std::chrono::milliseconds probe_timeout(std::optional<uint64_t> timeout_ms);

// What the probe knows of a failed request.
struct ProbeFailure {
    // The client's message followed by the text of what caused it; an OS error ends
    // in "(os error N)".
    std::string description;
    bool timed_out { false };
    bool while_connecting { false };
};

// The HTTP client's error as the probe reports and classifies it. A failed name
// look-up (as the client marks it, not as its words read) says "dns error" in its
// description, which the client's own text does not.
ProbeFailure probe_failure_of(Error const&);

// "timeout", "dns", "tls", "connection_refused", "network" or "request_failed".
std::string_view classify_probe_error(ProbeFailure const&);

// The certificate summary of the log lines: "ca_bundle=... ca_certificates_loaded=N
// ca_bundle_errors=...".
std::string certificate_summary(network::TrustedCaLoad const&);

// The request id of a response: "x-correlation-id", else "x-request-id"; nothing when
// the header found holds a byte other than a tab or visible ASCII.
std::optional<std::string> request_id_of(
    std::function<std::optional<std::string>(std::string_view name)> const& header);

// The body as text, decoded by the charset of `content_type` (UTF-8 when it names
// none or one we do not know); never fails, ill-formed input becomes U+FFFD.
std::string decode_body_text(std::string_view bytes, std::optional<std::string> const& content_type);

struct ProbeContext {
    paths::AppFolders folders;
    // The trusted CA bundle; load_trusted_ca_certificates(folders) when empty.
    std::function<network::TrustedCaLoad()> load_certificates;
};

// The bundle is read on the blocking pool, the request waits on the runtime, and `done`
// runs on `reply_on`.
void probe_box_health(ProbeContext, Runtime&, Sequence reply_on, std::string url, std::optional<uint64_t> timeout_ms,
    std::function<void(records::HealthProbeResult)> done);

} // namespace zephrin::discovery
