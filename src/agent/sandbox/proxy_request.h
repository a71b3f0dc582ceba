#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

// What the commands' proxy reads of the bytes it carries: each request head on its own
// (its host, its credential, the head that goes on to the host and where its body
// ends), the head of each answer, and where an address lies.
namespace zephrin::agent::sandbox {

// How a forwarded request's body ends.
enum class BodyFraming : uint8_t {
    None,
    Length,
    Chunked,
};

struct ProxyRequest {
    // CONNECT: after it the bytes are the command's and the host's alone.
    bool tunnel = false;
    // Lower case; "[v6]" for an IPv6 address.
    std::string host;
    uint16_t port = 0;
    // For a plain request: what goes to the host, in origin form, with the Host of the
    // request's own address, without what spoke to the proxy or would keep the
    // connection for another request, and with "Connection: close".
    std::string forward;
    BodyFraming framing = BodyFraming::None;
    uint64_t length = 0;
    // A HEAD request, whose answer has no body whatever its head says.
    bool head_only = false;
};

// An answer of the proxy's own in place of the request.
struct ProxyRefusal {
    int status = 400;
    std::string reason;
    std::string text;
};

// Reads one whole request head, through its blank line. `authorization` is what the
// request's Proxy-Authorization must carry after "Basic ". A head with a folded line
// (obs-fold), a line without a name, two credentials, a body framed two ways or in a
// way the proxy cannot follow is refused; one without the credential is refused with
// 407.
std::expected<ProxyRequest, ProxyRefusal> parse_proxy_request(std::string_view head, std::string_view authorization);

// The head of the host's answer as the command gets it: the same status and headers,
// but "Connection: close" for whatever the host said of the connection; and where the
// answer's body ends (at the host's end of the connection when its head does not
// say). Nothing when it is not an HTTP/1 status head, or frames its body two ways.
struct AnswerHead {
    int status = 0;
    std::string head;
    BodyFraming framing = BodyFraming::None;
    uint64_t length = 0;
    bool until_close = false;
};
std::optional<AnswerHead> closing_answer_head(std::string_view head, bool head_only = false);

// Finds the end of a chunked body in the bytes fed to it, in pieces of any size.
class ChunkedBodyEnd {
public:
    // How many of `bytes` belong to the body: all of them, or fewer when its end is
    // among them (done() then) or they break the framing (failed() then).
    size_t feed(std::string_view bytes);
    bool done() const { return m_state == State::Complete; }
    bool failed() const { return m_state == State::Failed; }

private:
    enum class State : uint8_t {
        Size,
        Extension,
        SizeEnd,
        Data,
        DataCr,
        DataLf,
        TrailerStart,
        Trailer,
        TrailerLf,
        FinalLf,
        Complete,
        Failed,
    };
    State m_state = State::Size;
    uint64_t m_left = 0;
    size_t m_digits = 0;
};

// Whether a connection to the address reaches this machine or a network beside it
// rather than the internet: loopback, unspecified, private (10/8, 172.16/12,
// 192.168/16, the carrier-grade 100.64/10), link-local, unique-local and site-local,
// multicast, broadcast and reserved ranges, and an IPv6 address that carries one of
// those as IPv4 (mapped, compatible, NAT64). Text that is no address counts as local.
bool is_local_address(std::string_view address);

// The host that names this machine's loopback: "localhost" (and names below it),
// 127.0.0.0/8, "::1", and an IPv6 address that carries a 127/8 one.
bool is_loopback_host(std::string_view host);

} // namespace zephrin::agent::sandbox
