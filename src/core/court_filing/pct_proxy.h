#pragma once

#include "base/error.h"
#include "base/fd.h"
#include "records/signing.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// The court e-filing forwarding proxy: one SOAP request to the e-filing service over a
// TLS 1.2 connection whose client signature the smart card makes, and the service's
// status and body back. Blocks on the card and the network for up to the time limits:
// runs on the blocking pool. smart_card_lock() is held only around each card operation
// (the PIN and key check before connecting, each signature of the handshake), each
// loading the module and opening its own session, never while the request waits on
// the network. Nothing outlives a request.
namespace zephrin::court_filing {

struct PctRequest {
    std::string module;
    uint64_t slot { 0 };
    // Hexadecimal CKA_ID of the card's private key.
    std::string key_id;
    // Base64 of the DER client certificate.
    std::string certificate;
    std::string pin;
    std::string url;
    std::optional<std::string> soap_action;
    std::string body;
};

struct PctLimits {
    std::chrono::milliseconds read_timeout { std::chrono::seconds(90) };
    std::chrono::milliseconds write_timeout { std::chrono::seconds(30) };
    std::chrono::milliseconds connect_timeout { std::chrono::seconds(30) };
    size_t max_reply = 64 * 1024 * 1024;
};

// Opens the TCP connection to host and port. The default tries every address the name
// resolves to, in turn; tests point it at a server on loopback.
using Connector = std::function<ErrorOr<UniqueFd>(std::string const& host, uint16_t port, PctLimits const&)>;

struct PctSettings {
    // Domain suffixes (each beginning with a dot) of the production and the test service.
    std::string production_suffix = ".processotelematico.giustizia.it";
    std::string test_suffix = ".pst.processotelematico.giustizia.it";
    PctLimits limits;
    Connector connect; // the host's addresses when empty
};

// Whether the host ends with one of the suffixes.
bool is_allowed_host(std::string_view host, PctSettings const&);

// The request head, byte for byte.
std::string request_head(
    std::string_view host, std::string_view path, std::optional<std::string> const& soap_action, size_t body_length);

// The whole request: checks the URL, the certificate and the key id before the card is
// touched, then loads the module and makes the exchange. Fails with the texts of the
// e-filing proxy ("error: host non ammesso", "error: tls ...", ...).
ErrorOr<records::PctProxyResponse> forward_pct_request(PctRequest const&, PctSettings const& = {});

struct Exchange {
    std::string host;
    uint16_t port { 443 };
    std::string path;
    std::optional<std::string> soap_action;
    std::string body;
};

// How each card operation of a request reaches the key.
struct CardAccess {
    std::string module;
    uint64_t slot { 0 };
    std::string pin;
    // The key's CKA_ID as bytes.
    std::string key_id;
};

// Checks the PIN and the key on the card, connects, sends the request over TLS 1.2
// signing the handshake with the card's key, reads the whole reply and parses it.
ErrorOr<records::PctProxyResponse> card_tls_exchange(
    CardAccess const&, std::string const& certificate_der, Exchange const&, PctSettings const&);

} // namespace zephrin::court_filing
