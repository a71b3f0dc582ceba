/*
 * Parses the text of HTTP heads for the command sandbox's proxy and classifies the addresses it is
 * asked for; nothing here opens a connection. A request head goes through parse_proxy_request,
 * which checks the request line, the header lines and the credential in that order, then returns
 * either a tunnel target or a rewritten head to forward. closing_answer_head does the like for an
 * answer and works out how its body ends, while ChunkedBodyEnd finds the end of a chunked body
 * across successive feeds. Both head parsers share header_lines and parse_length, and both give up
 * on input that is malformed or framed in two ways.
 */
#include "agent/sandbox/proxy_request.h"

#include "base/text/ascii.h"
#include "base/text/percent.h"

#include <array>
#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <fmt/format.h>
#include <vector>

namespace zephrin::agent::sandbox {

namespace asio = boost::asio;

namespace {

    ProxyRefusal bad_request(std::string text) { return { 400, "Bad Request", std::move(text) }; }

    // Accepts a bracketed IPv6 literal or a name of letters, digits, dots, hyphens and
    // underscores. This is a check of characters, not of grammar: "[:::]" passes. Because a colon
    // is only allowed inside brackets, a bare "::1", which split_authority cuts into "::" and port
    // 1, is rejected here.
    bool valid_host(std::string_view host)
    {
        if (host.empty() || host.size() > 253)
            return false;
        if (host.front() == '[')
            return host.back() == ']' && host.size() > 2
                && host.substr(1, host.size() - 2).find_first_not_of("0123456789abcdefABCDEF:.")
                == std::string_view::npos;
        return host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_")
            == std::string_view::npos;
    }

    // "host:port" or "[v6]:port"; the port defaults when missing.
    bool split_authority(std::string_view authority, uint16_t default_port, std::string& host, uint16_t& port)
    {
        port = default_port;
        std::string_view host_part = authority;
        auto colon = authority.rfind(':');
        // A colon counts as the port separator only when no ']' follows it, so "[::1]" keeps the
        // default port while "[::1]:8080" splits into "[::1]" and 8080. With a leading '[' the
        // colon must come right after the ']'; "[::1]x:80" stays whole and then fails valid_host.
        // The front test also guards colon - 1: a colon at index 0 means the front is not '['.
        if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos
            && (authority.front() != '[' || authority[colon - 1] == ']')) {
            host_part = authority.substr(0, colon);
            auto digits = authority.substr(colon + 1);
            unsigned value = 0;
            auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
            // from_chars stops at the first character it can't use, so the end check refuses
            // "80x", and the error check refuses an empty port as in "host:". Port 0 and anything
            // past 65535 are refused before the narrowing cast.
            if (error != std::errc() || end != digits.data() + digits.size() || value == 0 || value > 65535)
                return false;
            port = static_cast<uint16_t>(value);
        }
        if (!valid_host(host_part))
            return false;
        // Lower-cased so that spellings differing only in case give the same host. Brackets stay
        // on an IPv6 literal, which lets the host go into a Host line as it is.
        host = ascii::to_lower(host_part);
        return true;
    }

    std::string_view trimmed(std::string_view value)
    {
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
            value.remove_suffix(1);
        return value;
    }

    // One header line. The name is a copy, but line and value are views into the head that was
    // parsed, so that buffer must outlive the Header.
    struct Header {
        std::string name; // lower case
        std::string_view line;
        std::string_view value;
    };

    // The header lines of a head (after its first line, through the blank one); nothing
    // when a line is folded onto the one before it or has no name, which proxies and
    // hosts read differently: a credential or a host could hide in the difference.
    std::optional<std::vector<Header>> header_lines(std::string_view rest)
    {
        std::vector<Header> headers;
        while (!rest.empty()) {
            auto end = rest.find("\r\n");
            if (end == std::string_view::npos)
                return std::nullopt;
            auto line = rest.substr(0, end);
            rest.remove_prefix(end + 2);
            // The blank line is the only successful way out. A head that runs out before it, or
            // ends in a line without CRLF, gives nothing; bytes after the blank line are ignored.
            if (line.empty())
                return headers;
            if (line.front() == ' ' || line.front() == '\t')
                return std::nullopt;
            // A space or tab anywhere before the colon is refused, so "Host : a" fails instead of
            // being taken as a header named "host ".
            auto colon = line.find(':');
            if (colon == std::string_view::npos || colon == 0
                || line.substr(0, colon).find_first_of(" \t") != std::string_view::npos)
                return std::nullopt;
            // The line was cut at the first CRLF, so a CR or LF still in it stands alone, and some
            // readers would take it for a line break. The explicit length of 3 is needed because
            // the NUL would otherwise end the literal.
            if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
                return std::nullopt;
            headers.push_back({ ascii::to_lower(line.substr(0, colon)), line, trimmed(line.substr(colon + 1)) });
        }
        return std::nullopt;
    }

    // Of IPv6 ranges that carry an IPv4 address, the address carried.
    std::optional<asio::ip::address_v4> carried_v4(asio::ip::address_v6 const& address)
    {
        auto const bytes = address.to_bytes();
        auto tail = [&] { return asio::ip::address_v4({ bytes[12], bytes[13], bytes[14], bytes[15] }); };
        if (address.is_v4_mapped())
            return tail();
        bool first_ten_zero = true;
        for (size_t at = 0; at < 10; ++at)
            first_ten_zero = first_ten_zero && bytes[at] == 0;
        // Compatible (::a.b.c.d), long deprecated and never routed, but still spelled.
        if (first_ten_zero && bytes[10] == 0 && bytes[11] == 0 && !address.is_unspecified() && !address.is_loopback())
            return tail();
        // NAT64's well-known prefix, 64:ff9b::/96: a gateway would carry it there.
        static constexpr std::array<uint8_t, 12> NAT64 { 0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0 };
        if (std::equal(NAT64.begin(), NAT64.end(), bytes.begin()))
            return tail();
        return std::nullopt;
    }

    bool local_v4(asio::ip::address_v4 const& address)
    {
        auto const value = address.to_uint();
        auto within = [value](uint32_t network, int bits) {
            uint32_t const mask = bits == 0 ? 0 : ~uint32_t(0) << (32 - bits);
            return (value & mask) == network;
        };
        return within(0x00000000, 8) // this network, unspecified
            || within(0x0a000000, 8) // private
            || within(0x64400000, 10) // carrier-grade shared
            || within(0x7f000000, 8) // loopback
            || within(0xa9fe0000, 16) // link-local
            || within(0xac100000, 12) // private
            || within(0xc0000000, 24) // protocol assignments
            || within(0xc0a80000, 16) // private
            || within(0xc6120000, 15) // benchmarking
            || within(0xe0000000, 4) // multicast
            || within(0xf0000000, 4); // reserved, broadcast
    }

    bool local_v6(asio::ip::address_v6 const& address)
    {
        if (auto v4 = carried_v4(address))
            return local_v4(*v4);
        auto const bytes = address.to_bytes();
        return address.is_unspecified() || address.is_loopback() || address.is_link_local() || address.is_site_local()
            || address.is_multicast() || (bytes[0] & 0xfe) == 0xfc; // unique-local fc00::/7
    }

    bool parse_length(std::string_view text, uint64_t& length)
    {
        // Nineteen digits are at most 9999999999999999999, which fits in 64 bits, so the parse
        // cannot overflow. Signs and inner spaces fail, since from_chars reads digits alone here
        // and must reach the end.
        if (text.empty() || text.size() > 19)
            return false;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
        return error == std::errc() && end == text.data() + text.size();
    }

} // namespace

bool is_local_address(std::string_view text)
{
    boost::system::error_code error;
    auto address = asio::ip::make_address(std::string(text), error);
    // Text that is no IP address, a host name included, counts as local, so callers should pass an
    // address that is already resolved.
    if (error)
        return true;
    return address.is_v4() ? local_v4(address.to_v4()) : local_v6(address.to_v6());
}

bool is_loopback_host(std::string_view host)
{
    // Takes names as well as addresses, with or without brackets. Unlike is_local_address, it
    // answers false for text it cannot parse, since an ordinary name is not loopback by its
    // spelling.
    auto lower = ascii::to_lower(host);
    if (lower.size() > 2 && lower.front() == '[' && lower.back() == ']')
        lower = lower.substr(1, lower.size() - 2);
    if (lower == "localhost" || lower.ends_with(".localhost"))
        return true;
    boost::system::error_code error;
    auto address = asio::ip::make_address(lower, error);
    if (error)
        return false;
    if (address.is_v6()) {
        if (auto v4 = carried_v4(address.to_v6()))
            return v4->is_loopback();
    }
    return address.is_loopback();
}

std::expected<ProxyRequest, ProxyRefusal> parse_proxy_request(std::string_view head, std::string_view authorization)
{
    auto const line_end = head.find("\r\n");
    if (line_end == std::string_view::npos)
        return std::unexpected(bad_request("The proxy could not read the request."));
    std::string_view line = head.substr(0, line_end);
    auto first = line.find(' ');
    auto last = line.rfind(' ');
    // Two separate spaces are needed, around the target; with one, first and last are the same
    // position.
    if (first == std::string_view::npos || last == first)
        return std::unexpected(bad_request("The proxy could not read the request."));
    auto method = line.substr(0, first);
    auto target = line.substr(first + 1, last - first - 1);
    auto version = line.substr(last + 1);
    if ((version != "HTTP/1.1" && version != "HTTP/1.0") || method.empty()
        || method.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ-_") != std::string_view::npos)
        return std::unexpected(bad_request("The proxy could not read the request."));

    auto headers = header_lines(head.substr(line_end + 2));
    if (!headers)
        return std::unexpected(bad_request("The proxy takes no folded or nameless header lines."));

    size_t credentials = 0;
    bool credential_matches = false;
    for (auto const& header : *headers) {
        if (header.name != "proxy-authorization")
            continue;
        ++credentials;
        // The scheme is compared without regard to case, the credential exactly. The order
        // matters: substr(6) throws on a value shorter than six characters, and the first
        // comparison fails for those before it is reached.
        credential_matches
            = ascii::to_lower(header.value.substr(0, 6)) == "basic " && header.value.substr(6) == authorization;
    }
    // With several credentials the flag would tell only about the last one, so more than one is
    // refused before the flag is read.
    if (credentials > 1)
        return std::unexpected(bad_request("The proxy takes one credential a request."));
    if (!credential_matches)
        return std::unexpected(ProxyRefusal { 407, "Proxy Authentication Required",
            "The command sandbox refused a request without this command's proxy credential (use the address in "
            "$HTTPS_PROXY as it is)." });

    ProxyRequest request;
    if (method == "CONNECT") {
        request.tunnel = true;
        if (!split_authority(target, 443, request.host, request.port))
            return std::unexpected(bad_request("The proxy could not read the host."));
        // A tunnel needs just the host and port, so the header lines are not rewritten and forward
        // is left untouched.
        return request;
    }

    if (!ascii::to_lower(target.substr(0, 7)).starts_with("http://"))
        return std::unexpected(
            bad_request("The proxy takes http:// addresses in absolute form, and CONNECT for anything else."));
    auto rest = target.substr(7);
    auto slash = rest.find_first_of("/?#");
    auto authority = rest.substr(0, slash);
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
        authority = authority.substr(at + 1);
    if (!split_authority(authority, 80, request.host, request.port))
        return std::unexpected(bad_request("The proxy could not read the host."));
    std::string path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    if (auto fragment = path.find('#'); fragment != std::string::npos)
        path.resize(fragment);
    if (path.empty() || path.front() != '/')
        path = "/" + path;

    std::optional<uint64_t> length;
    bool chunked = false;
    for (auto const& header : *headers) {
        if (header.name == "content-length") {
            uint64_t value = 0;
            // A repeated length is accepted when it states the same number; two different ones
            // would leave the end of the body in doubt.
            if (!parse_length(header.value, value) || (length && *length != value))
                return std::unexpected(bad_request("The proxy could not read the request's length."));
            length = value;
        } else if (header.name == "transfer-encoding") {
            if (chunked || ascii::to_lower(header.value) != "chunked")
                return std::unexpected(ProxyRefusal { 501, "Not Implemented",
                    "The proxy forwards request bodies sent whole or chunked, and no other coding." });
            chunked = true;
        }
    }
    if (chunked && length)
        return std::unexpected(bad_request("The proxy takes a request body framed one way, not two."));
    request.framing = chunked ? BodyFraming::Chunked : length ? BodyFraming::Length : BodyFraming::None;
    request.length = length.value_or(0);
    request.head_only = method == "HEAD";

    // The Host the host gets is the one the proxy judged, so that a server of many
    // names behind the allowed one is not asked for another.
    bool const default_port = request.port == 80;
    request.forward = fmt::format("{} {} {}\r\nHost: {}{}\r\n", method, path, version, request.host,
        default_port ? std::string() : fmt::format(":{}", request.port));
    // Headers that concern only the connection to the proxy are dropped, among them
    // Proxy-Authorization, so the command's credential does not reach the host. Host was written
    // above and Connection is written below. The others go on with their original spelling and
    // order.
    for (auto const& header : *headers) {
        if (header.name.starts_with("proxy-") || header.name == "connection" || header.name == "keep-alive"
            || header.name == "host" || header.name == "upgrade" || header.name == "te")
            continue;
        request.forward += header.line;
        request.forward += "\r\n";
    }
    request.forward += "Connection: close\r\n\r\n";
    return request;
}

std::optional<AnswerHead> closing_answer_head(std::string_view head, bool head_only)
{
    auto const line_end = head.find("\r\n");
    if (line_end == std::string_view::npos)
        return std::nullopt;
    auto line = head.substr(0, line_end);
    // In "HTTP/1.1 200 OK" the space is at index 8 and the status at 9 to 11, so twelve characters
    // are the least that can be read.
    if (!line.starts_with("HTTP/1.") || line.size() < 12 || line[8] != ' ')
        return std::nullopt;
    int status = 0;
    auto [end, error] = std::from_chars(line.data() + 9, line.data() + 12, status);
    if (error != std::errc() || end != line.data() + 12 || status < 100)
        return std::nullopt;
    auto headers = header_lines(head.substr(line_end + 2));
    if (!headers)
        return std::nullopt;
    AnswerHead answer { status, std::string(line) + "\r\n" };
    std::optional<uint64_t> length;
    bool chunked = false;
    for (auto const& header : *headers) {
        if (header.name == "connection" || header.name == "keep-alive" || header.name == "proxy-connection")
            continue;
        if (header.name == "content-length") {
            uint64_t value = 0;
            if (!parse_length(header.value, value) || (length && *length != value))
                return std::nullopt;
            length = value;
        } else if (header.name == "transfer-encoding") {
            // Chunked last is chunked framing; any other coding runs to the end.
            auto const value = ascii::to_lower(header.value);
            chunked = value == "chunked" || value.ends_with(",chunked") || value.ends_with(", chunked");
            if (!chunked)
                answer.until_close = true;
        }
        answer.head += header.line;
        answer.head += "\r\n";
    }
    if (chunked && length)
        return std::nullopt;
    // These answers have no body whatever their headers say, so a Content-Length is passed on but
    // not used for framing. Otherwise chunked framing comes first, then a length, and with neither
    // the body runs until the connection closes.
    if (head_only || status < 200 || status == 204 || status == 304) {
        answer.until_close = false;
    } else if (chunked) {
        answer.framing = BodyFraming::Chunked;
    } else if (length && !answer.until_close) {
        answer.framing = BodyFraming::Length;
        answer.length = *length;
    } else {
        answer.until_close = true;
    }
    // An interim 1xx answer is followed by another on the same connection, so only the final one
    // announces the close.
    if (status >= 200)
        answer.head += "Connection: close\r\n";
    answer.head += "\r\n";
    return answer;
}

// Takes the next piece of a chunked body, cut anywhere, and goes on from the state the last call
// left. Returns how many bytes it took: all of them, fewer when the body ends inside the piece, or
// the index of the byte that broke the format. For "4\r\nWiki\r\n0\r\n\r\n" it returns 14 and is
// Complete; further calls return 0.
size_t ChunkedBodyEnd::feed(std::string_view bytes)
{
    size_t at = 0;
    while (at < bytes.size() && m_state != State::Complete && m_state != State::Failed) {
        char const c = bytes[at];
        switch (m_state) {
        case State::Size:
            // Fifteen hex digits stay below 2^60, so m_left cannot overflow. A sixteenth matches
            // no branch and fails, leading zeros counted.
            if (int digit = hex_digit_value(c); digit >= 0 && m_digits < 15) {
                m_left = m_left * 16 + uint64_t(digit);
                ++m_digits;
            } else if (m_digits > 0 && (c == ';' || c == ' ' || c == '\t')) {
                m_state = State::Extension;
            } else if (m_digits > 0 && c == '\r') {
                m_state = State::SizeEnd;
            } else {
                m_state = State::Failed;
                return at;
            }
            break;
        case State::Extension:
            if (c == '\r')
                m_state = State::SizeEnd;
            else if (c == '\n')
                m_state = State::Failed;
            break;
        case State::SizeEnd:
            if (c != '\n') {
                m_state = State::Failed;
                return at;
            }
            m_digits = 0;
            // A chunk of size zero is the last and leads to the trailer, so Data is entered only
            // with bytes left to skip.
            m_state = m_left == 0 ? State::TrailerStart : State::Data;
            break;
        case State::Data: {
            auto const run = std::min<uint64_t>(m_left, bytes.size() - at);
            m_left -= run;
            at += run;
            if (m_left == 0)
                m_state = State::DataCr;
            // The run has already moved at past the data, so the increment at the bottom must be
            // skipped. m_left is zero once the chunk ends, which the next size relies on.
            continue;
        }
        case State::DataCr:
            m_state = c == '\r' ? State::DataLf : State::Failed;
            break;
        case State::DataLf:
            m_state = c == '\n' ? State::Size : State::Failed;
            break;
        case State::TrailerStart:
            // At the start of a line after the last chunk, a CR begins the closing blank line;
            // anything else begins a trailer line, which is skipped up to its CRLF before coming
            // back here.
            m_state = c == '\r' ? State::FinalLf : State::Trailer;
            break;
        case State::Trailer:
            if (c == '\r')
                m_state = State::TrailerLf;
            break;
        case State::TrailerLf:
            m_state = c == '\n' ? State::TrailerStart : State::Failed;
            break;
        case State::FinalLf:
            m_state = c == '\n' ? State::Complete : State::Failed;
            break;
        case State::Complete:
        case State::Failed:
            break;
        }
        if (m_state == State::Failed)
            return at;
        ++at;
    }
    return at;
}

} // namespace zephrin::agent::sandbox
