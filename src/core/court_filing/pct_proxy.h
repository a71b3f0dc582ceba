#pragma once

#include "base/error.h"
#include "records/signing.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace zephrin {
class Runtime;
class Sequence;
}

// The court e-filing forwarding proxy: one SOAP request to the e-filing service over a
// TLS 1.2 connection whose client signature the smart card makes, and the service's
// status and body back.
//
// Every network wait (the look-up, the connection, each read and write) is an
// operation of the runtime's sockets, on the exchange's own sequence, so a court server
// that answers slowly or never holds no thread. Only the card work (the PIN and key
// check, each signature of the handshake, see card_tls.h) runs on the blocking pool,
// and each takes smart_card_lock() around that operation alone. A timer bounds the
// whole exchange, so a server that drips its answer a byte at a time still ends it.
// Nothing outlives a request.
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
    // A read that gets nothing for this long ends the exchange, as does a write that
    // cannot go on, and a connection to one address that is not made (the next one is
    // tried then).
    std::chrono::milliseconds read_timeout { std::chrono::seconds(90) };
    std::chrono::milliseconds write_timeout { std::chrono::seconds(30) };
    std::chrono::milliseconds connect_timeout { std::chrono::seconds(30) };
    // The whole exchange, from the card check to the reply's last byte: bytes that
    // trickle in one at a time keep each read short, but never stretch this one.
    std::chrono::milliseconds exchange_timeout { std::chrono::minutes(2) };
    size_t max_reply = 64 * 1024 * 1024;
};

// Where a TCP connection goes.
struct Endpoint {
    std::string host;
    uint16_t port { 0 };
};

struct PctSettings {
    // Domain suffixes (each beginning with a dot) of the production and the test service.
    std::string production_suffix = ".processotelematico.giustizia.it";
    std::string test_suffix = ".pst.processotelematico.giustizia.it";
    PctLimits limits;
    // The address connected to for the URL's host and port: the host's own addresses
    // (each tried in turn) when empty; tests point it at a server on loopback.
    std::function<Endpoint(std::string const& host, uint16_t port)> redirect;
};

// Whether the host ends with one of the suffixes.
bool is_allowed_host(std::string_view host, PctSettings const&);

// The request head, byte for byte.
std::string request_head(
    std::string_view host, std::string_view path, std::optional<std::string> const& soap_action, size_t body_length);

// The whole request: checks the URL, the certificate and the key id before the card is
// touched, then checks the PIN and the key, connects, sends the request over TLS 1.2
// signing the handshake with the card's key, reads the whole reply and parses it.
// `done` gets the response, or the texts of the e-filing proxy ("error: host non
// ammesso", "error: tls ...", ...), on `reply_on`, once.
using PctDone = std::function<void(ErrorOr<records::PctProxyResponse>)>;
void forward_pct_request(Runtime&, PctRequest, PctSettings, Sequence reply_on, PctDone);

} // namespace zephrin::court_filing
