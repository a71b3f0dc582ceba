/*
 * Takes a fully collected HTTP reply apart and, separately, re-encodes raw signatures as DER.
 * parse_reply splits the reply at the blank line, reads the status from the head, then either
 * joins the chunks or holds the body against the declared length. Sizes are checked on the raw
 * bytes, and the body is decoded as UTF-8 only afterwards. The functions share no state.
 */
#include "core/court_filing/http_reply.h"

#include "base/text/ascii.h"
#include "base/text/unicode.h"

#include <charconv>

namespace zephrin::court_filing {

namespace {

    constexpr std::string_view INVALID = "error: risposta HTTP non valida";
    constexpr std::string_view INCOMPLETE = "error: risposta HTTP incompleta";

    // The whole text must be the number: "12a" and an overflow such as 70000 for uint16_t both
    // give nothing. One leading plus is dropped first because std::from_chars refuses it.
    template<typename Number> std::optional<Number> parse_number(std::string_view text, int base)
    {
        if (text.starts_with('+'))
            text.remove_prefix(1);
        if (text.empty())
            return std::nullopt;
        Number value {};
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
        if (error != std::errc() || end != text.data() + text.size())
            return std::nullopt;
        return value;
    }

    // "HTTP/1.1 200 OK" gives 200. A missing, non-numeric or too large second field gives 0, which
    // parse_reply passes on without failing.
    uint16_t status_of(std::string_view head)
    {
        std::string_view line = head.substr(0, head.find('\n'));
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        // The second field of the line split at runs of white space.
        size_t field = 0;
        size_t position = 0;
        while (position < line.size()) {
            while (position < line.size() && ascii::is_space(line[position]))
                ++position;
            size_t start = position;
            while (position < line.size() && !ascii::is_space(line[position]))
                ++position;
            if (start == position)
                break;
            if (++field == 2)
                return parse_number<uint16_t>(line.substr(start, position - start), 10).value_or(0);
        }
        return 0;
    }

    // The value of the head's Content-Length line, when there is exactly one that reads.
    std::optional<uint64_t> content_length(std::string_view head)
    {
        // A repeated line, even with the same value, gives nothing, and parse_reply then makes no
        // length check.
        std::optional<uint64_t> found;
        size_t start = 0;
        while (start < head.size()) {
            size_t end = head.find('\n', start);
            std::string_view line = head.substr(start, end == std::string_view::npos ? end : end - start);
            start = end == std::string_view::npos ? head.size() : end + 1;
            constexpr std::string_view NAME = "content-length:";
            if (!ascii::starts_with_ignoring_case(line, NAME))
                continue;
            // Lines are split at LF alone, so a CR may still end the value; it has to go before
            // parse_number, which refuses trailing characters.
            auto value = parse_number<uint64_t>(ascii::trim(line.substr(NAME.size())), 10);
            if (!value || found)
                return std::nullopt;
            found = value;
        }
        return found;
    }

} // namespace

std::optional<size_t> find_header_end(std::string_view reply)
{
    size_t end = reply.find("\r\n\r\n");
    if (end == std::string_view::npos)
        return std::nullopt;
    return end;
}

bool is_chunked(std::string_view head)
{
    size_t start = 0;
    while (start <= head.size()) {
        size_t end = head.find('\n', start);
        auto line = ascii::to_lower(head.substr(start, end == std::string_view::npos ? end : end - start));
        if (line.starts_with("transfer-encoding:") && line.find("chunked") != std::string::npos)
            return true;
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return false;
}

ErrorOr<std::string> dechunk(std::string_view body)
{
    // "5;x=1\r\nhello\r\n0\r\n" reads the size 5 with the extension cut off, appends "hello",
    // drops the CR LF, then meets size 0 and returns "hello". Sizes are hexadecimal, so "1A" means
    // 26 bytes.
    std::string out;
    while (true) {
        size_t line_end = body.find("\r\n");
        if (line_end == std::string_view::npos)
            return make_error(std::string(INCOMPLETE));
        auto line = unicode::decode_utf8_lossy(body.substr(0, line_end));
        std::string_view size_text = line;
        size_text = size_text.substr(0, size_text.find(';'));
        auto size = parse_number<uint64_t>(unicode::trim_white_space(size_text), 16);
        if (!size)
            return make_error(std::string(INVALID));
        body.remove_prefix(line_end + 2);
        // The last chunk; its trailers are of no interest.
        if (*size == 0)
            return out;
        // Must come before remove_prefix, which is undefined past the end of the view.
        if (*size > body.size())
            return make_error(std::string(INCOMPLETE));
        out.append(body.substr(0, *size));
        body.remove_prefix(*size);
        // The chunk's own CR LF, not checked.
        body.remove_prefix(std::min<size_t>(2, body.size()));
    }
}

ErrorOr<records::PctProxyResponse> parse_reply(std::string_view reply)
{
    auto end = find_header_end(reply);
    if (!end)
        return make_error(std::string(INVALID));
    auto head = unicode::decode_utf8_lossy(reply.substr(0, *end));
    // The four bytes skipped are the CR LF CR LF that find_header_end points at.
    std::string_view body = reply.substr(*end + 4);

    records::PctProxyResponse response;
    response.status = status_of(head);
    if (is_chunked(head)) {
        // Decoded only once joined, since a multi-byte character may be split between two chunks.
        // A chunked reply never reaches the Content-Length check.
        response.body = unicode::decode_utf8_lossy(TRY(dechunk(body)));
        return response;
    }
    if (auto length = content_length(head); length && body.size() < *length)
        return make_error(std::string(INCOMPLETE));
    response.body = unicode::decode_utf8_lossy(body);
    return response;
}

std::string der_integer(std::string_view big_endian)
{
    size_t first = 0;
    while (first + 1 < big_endian.size() && big_endian[first] == '\0')
        ++first;
    std::string value(big_endian.substr(first));
    if (value.empty())
        value.assign(1, '\0');
    // DER integers are signed, so a set top bit would read as negative. The bytes 00 9F are first
    // stripped to 9F, then get one zero back, giving 02 02 00 9F.
    if (static_cast<unsigned char>(value[0]) & 0x80)
        value.insert(value.begin(), '\0');
    std::string out { '\x02', static_cast<char>(value.size()) };
    return out + value;
}

// Both lengths are single bytes, so the two integers together must stay below 128 bytes. A 64-byte
// signature gives at most 35 bytes for each half, 70 in all.
std::string ecdsa_raw_to_der(std::string_view raw)
{
    size_t half = raw.size() / 2;
    auto r = der_integer(raw.substr(0, half));
    auto s = der_integer(raw.substr(half));
    std::string out { '\x30', static_cast<char>(r.size() + s.size()) };
    return out + r + s;
}

} // namespace zephrin::court_filing
