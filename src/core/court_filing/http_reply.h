#pragma once

#include "base/error.h"
#include "records/signing.h"

#include <optional>
#include <string>
#include <string_view>

// Reading the e-filing service's HTTP/1.1 reply, collected whole. Pure; any thread.
namespace zephrin::court_filing {

// Where the blank line that ends the head starts (its CR LF CR LF), if there is one.
std::optional<size_t> find_header_end(std::string_view reply);

// Whether a Transfer-Encoding line of the head (any case) says "chunked".
bool is_chunked(std::string_view head);

// The data of a chunked body. Fails with "error: risposta HTTP non valida" on a size
// line that does not read, and with "error: risposta HTTP incompleta" when the body ends
// before its last (zero-size) chunk: a reply cut short is never taken for a whole one.
ErrorOr<std::string> dechunk(std::string_view body);

// Status and body. The status is 0 when the status line does not carry one. A body
// shorter than the head's Content-Length is incomplete, as above.
ErrorOr<records::PctProxyResponse> parse_reply(std::string_view reply);

// A big-endian unsigned number as a DER INTEGER (short-form length).
std::string der_integer(std::string_view big_endian);

// A raw ECDSA signature (r then s, equal halves) as the DER SEQUENCE TLS carries.
std::string ecdsa_raw_to_der(std::string_view raw);

} // namespace zephrin::court_filing
