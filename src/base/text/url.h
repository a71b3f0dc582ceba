#pragma once

#include "base/error.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zephrin {

// The host of a URL as the WHATWG URL Standard parses it.
struct UrlHost {
    enum class Kind {
        Domain, // an ASCII domain after IDNA processing, in lower case
        Ipv4,
        Ipv6,
        Opaque, // the host of a URL whose scheme is not special, percent-encoded
        Empty, // "file:///x" and "foo://" have an empty host
    };
    Kind kind = Kind::Empty;
    std::string text; // Domain and Opaque
    uint32_t ipv4 = 0;
    std::array<uint16_t, 8> ipv6 {};

    // "example.com", "10.0.0.1", "[::1]", "" for an empty host.
    std::string serialize() const;
};

// An absolute URL parsed by the WHATWG URL Standard without a base URL: the rules of
// browsers and of node's `URL`, which serves as the test oracle. The parser is pure
// and thread-safe; a parsed Url is a value.
class Url {
public:
    // Fails with a short English reason: "relative URL without a base", "empty host",
    // "invalid port number", "invalid IPv4 address", "invalid IPv6 address",
    // "invalid international domain name" or "invalid domain character".
    [[nodiscard]] static ErrorOr<Url> parse(std::string_view input);

    // Lower-case scheme without the ":".
    std::string const& scheme() const { return m_scheme; }
    bool is_special() const;
    // Percent-encoded, as serialised.
    std::string const& username() const { return m_username; }
    std::string const& password() const { return m_password; }
    bool has_credentials() const { return !m_username.empty() || !m_password.empty(); }
    std::optional<UrlHost> const& host() const { return m_host; }
    // The host as serialised, "" without one.
    std::string host_text() const { return m_host ? m_host->serialize() : std::string(); }
    // The port as written, unless it is the scheme's default port.
    std::optional<uint16_t> port() const { return m_port; }
    std::optional<uint16_t> port_or_default() const;
    bool has_opaque_path() const { return m_opaque_path.has_value(); }
    std::optional<std::string> const& query() const { return m_query; }
    std::optional<std::string> const& fragment() const { return m_fragment; }

    // The serialisation ("href").
    std::string serialize() const;
    // The parts as the web's URL interface shows them.
    std::string pathname() const;
    std::string search() const; // "" or "?query"
    std::string hash() const; // "" or "#fragment"

    static std::optional<uint16_t> default_port(std::string_view scheme);

private:
    friend class UrlParser;

    std::string m_scheme;
    std::string m_username;
    std::string m_password;
    std::optional<UrlHost> m_host;
    std::optional<uint16_t> m_port;
    std::vector<std::string> m_path;
    std::optional<std::string> m_opaque_path;
    std::optional<std::string> m_query;
    std::optional<std::string> m_fragment;
};

} // namespace zephrin
