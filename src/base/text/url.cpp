/*
 * Parses absolute URLs into a Url and turns a Url or its host back into text. Url::parse() hands
 * the input to UrlParser, which cleans it into m_input, walks that with a state machine and fills
 * m_url, which it gives out only when no step failed. The scheme is settled first, because whether
 * it is special decides how slashes, hosts, paths and queries are read afterwards. Host text goes
 * through parse_host(), which chooses between the IPv6, opaque, IPv4 and domain forms using the
 * helpers in the unnamed namespace. Failures are fixed messages passed up through TRY.
 */
#include "base/text/url.h"

#include "base/text/ascii.h"
#include "base/text/unicode.h"

#include <algorithm>
#include <fmt/format.h>
#include <unicode/uidna.h>

namespace zephrin {

namespace {

    // Sentinel for reading past the input. It lies above U+10FFFF, so no decoded character equals
    // it, and every ASCII class test below is false for it, which lets scanning loops stop without
    // a bounds check.
    constexpr char32_t END = 0xFFFFFFFF;

    // Returned when the text does not start with a scheme and a colon, so it could only be read
    // relative to another URL.
    constexpr char const* NO_BASE = "relative URL without a base";
    constexpr char const* EMPTY_HOST = "empty host";
    constexpr char const* INVALID_PORT = "invalid port number";
    constexpr char const* INVALID_IPV4 = "invalid IPv4 address";
    constexpr char const* INVALID_IPV6 = "invalid IPv6 address";
    constexpr char const* INVALID_IDN = "invalid international domain name";
    constexpr char const* INVALID_DOMAIN_CHARACTER = "invalid domain character";

    bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
    bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
    bool is_ascii_hex(char32_t c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
    char32_t ascii_lower(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }
    // The caller must have checked is_ascii_hex() first: any other character gives a meaningless
    // number instead of an error. 'B' is lowered to 'b' and gives 11.
    int hex_value(char32_t c)
    {
        if (is_ascii_digit(c))
            return static_cast<int>(c - '0');
        return static_cast<int>(ascii_lower(c) - 'a' + 10);
    }

    // The percent-encode sets of the standard, each a superset of the one before.
    enum class EncodeSet {
        C0Control,
        Fragment,
        Query,
        SpecialQuery,
        Path,
        Userinfo,
    };

    bool in_set(char32_t c, EncodeSet set)
    {
        // Controls, DEL and everything beyond ASCII are encoded in every set. This test must stay
        // first: it leaves 0x20 to 0x7E, so the narrowing to char in one_of cannot turn a wide
        // character into an ASCII one.
        if (c < 0x20 || c > 0x7E)
            return true;
        auto one_of
            = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != std::string_view::npos; };
        switch (set) {
        case EncodeSet::C0Control:
            return false;
        case EncodeSet::Fragment:
            return one_of(" \"<>`");
        case EncodeSet::Query:
            return one_of(" \"#<>");
        case EncodeSet::SpecialQuery:
            return one_of(" \"#<>'");
        case EncodeSet::Path:
            return one_of(" \"#<>?`{}");
        case EncodeSet::Userinfo:
            return one_of(" \"#<>?^`{}/:;=@[\\]|");
        }
        return false;
    }

    // Appends one character, encoded byte by byte from its UTF-8 form when the set asks for it:
    // U+00E9 becomes "%C3%A9". The percent sign is in no set, so an existing "%20" passes through
    // unchanged and is not encoded twice. Callers must keep END out.
    void percent_encode(std::string& out, char32_t c, EncodeSet set)
    {
        if (!in_set(c, set)) {
            out.push_back(static_cast<char>(c));
            return;
        }
        std::string bytes;
        unicode::append_utf8(bytes, c);
        for (unsigned char byte : bytes)
            out += fmt::format("%{:02X}", byte);
    }

    // Decodes each complete "%XX" once and copies everything else, so a stray "%" or "%4" at the
    // end stays as it is. The output is not scanned again: "%2541" gives "%41", not "A". The
    // result may hold bytes that are no UTF-8.
    std::string percent_decode(std::string_view input)
    {
        std::string out;
        out.reserve(input.size());
        for (size_t i = 0; i < input.size(); ++i) {
            if (input[i] == '%' && i + 2 < input.size() + 0 && is_ascii_hex(static_cast<unsigned char>(input[i + 1]))
                && is_ascii_hex(static_cast<unsigned char>(input[i + 2]))) {
                out.push_back(static_cast<char>(hex_value(static_cast<unsigned char>(input[i + 1])) * 16
                    + hex_value(static_cast<unsigned char>(input[i + 2]))));
                // Skips the two digits; the loop's own increment skips the percent sign.
                i += 2;
            } else {
                out.push_back(input[i]);
            }
        }
        return out;
    }

    // Characters no host may hold, opaque ones included, mostly because they delimit other parts
    // of a URL. A host that kept one would read differently when serialized and parsed again.
    bool is_forbidden_host_code_point(char32_t c)
    {
        switch (c) {
        case 0x00:
        case '\t':
        case '\n':
        case '\r':
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|':
            return true;
        default:
            return false;
        }
    }

    // Domains are checked after percent-decoding, so a "%" still there cannot be an escape and is
    // refused along with the remaining controls and DEL. Opaque hosts are not decoded and may keep
    // their "%".
    bool is_forbidden_domain_code_point(char32_t c)
    {
        return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
    }

    // Reads the text between the brackets into eight 16-bit pieces. Pieces are stored from the
    // left as they come; `compress` remembers the index where "::" stood, and the pieces after it
    // are moved to the right end once the total is known. Without "::" exactly eight pieces are
    // needed.
    ErrorOr<std::array<uint16_t, 8>> parse_ipv6(std::u32string_view input)
    {
        std::array<uint16_t, 8> address {};
        size_t piece = 0;
        std::optional<size_t> compress;
        size_t p = 0;
        auto at = [&](size_t i) -> char32_t { return i < input.size() ? input[i] : END; };
        auto fail = [] { return make_error(INVALID_IPV6); };

        // A leading colon is valid only as part of "::". The piece count goes up here too, as "::"
        // stands for at least one zero piece.
        if (at(p) == ':') {
            if (at(p + 1) != ':')
                return fail();
            p += 2;
            ++piece;
            compress = piece;
        }
        while (at(p) != END) {
            if (piece == 8)
                return fail();
            // A colon here is the second one of "::", since the separator after a piece was
            // already consumed below. A second "::" would leave the number of zeros in each gap
            // open, so it fails.
            if (at(p) == ':') {
                if (compress)
                    return fail();
                ++p;
                ++piece;
                compress = piece;
                continue;
            }
            uint32_t value = 0;
            size_t length = 0;
            while (length < 4 && is_ascii_hex(at(p))) {
                value = value * 16 + static_cast<uint32_t>(hex_value(at(p)));
                ++p;
                ++length;
            }
            // The digits just read belong to a dotted IPv4 tail. They were read as hex, so the
            // pointer goes back and they are read again as decimal.
            if (at(p) == '.') {
                if (length == 0)
                    return fail();
                p -= length;
                // The tail fills two pieces, so it may start at piece 6 at the latest; this also
                // keeps the writes below inside the array.
                if (piece > 6)
                    return fail();
                int numbers_seen = 0;
                while (at(p) != END) {
                    std::optional<uint32_t> ipv4_piece;
                    if (numbers_seen > 0) {
                        if (at(p) == '.' && numbers_seen < 4)
                            ++p;
                        else
                            return fail();
                    }
                    if (!is_ascii_digit(at(p)))
                        return fail();
                    while (is_ascii_digit(at(p))) {
                        uint32_t number = at(p) - '0';
                        // A further digit after a 0 is an error, so "0" passes and "01" does not.
                        // The range check after each digit keeps the number from overflowing.
                        if (!ipv4_piece)
                            ipv4_piece = number;
                        else if (*ipv4_piece == 0)
                            return fail();
                        else
                            ipv4_piece = *ipv4_piece * 10 + number;
                        if (*ipv4_piece > 255)
                            return fail();
                        ++p;
                    }
                    address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + *ipv4_piece);
                    ++numbers_seen;
                    if (numbers_seen == 2 || numbers_seen == 4)
                        ++piece;
                }
                if (numbers_seen != 4)
                    return fail();
                break;
            } else if (at(p) == ':') {
                // A colon must be followed by something, so "1:" fails, while "1::" goes on and
                // meets the second colon at the top of the loop.
                ++p;
                if (at(p) == END)
                    return fail();
            } else if (at(p) != END) {
                return fail();
            }
            address[piece] = static_cast<uint16_t>(value);
            ++piece;
        }
        if (compress) {
            // Moves the pieces after "::" to the end, last one first, leaving zeros in the gap.
            // For "1::2" the pieces are 1, 0, 2 with compress at 2 and piece at 3, so there is one
            // swap, of index 2 with index 7. A trailing "::" needs no swap.
            size_t swaps = piece - *compress;
            piece = 7;
            while (piece != 0 && swaps > 0) {
                std::swap(address[piece], address[*compress + swaps - 1]);
                --piece;
                --swaps;
            }
        } else if (piece != 8) {
            return fail();
        }
        return address;
    }

    // One number of an IPv4 address: decimal, octal with a leading 0, or hex with 0x.
    // Values beyond 32 bits saturate; they are out of range for every caller anyway.
    std::optional<uint64_t> parse_ipv4_number(std::string_view input)
    {
        if (input.empty())
            return std::nullopt;
        int radix = 10;
        // The size checks keep a lone "0" decimal. A bare "0x" loses its prefix, leaves nothing
        // and counts as 0.
        if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
            radix = 16;
            input.remove_prefix(2);
        } else if (input.size() >= 2 && input[0] == '0') {
            radix = 8;
            input.remove_prefix(1);
        }
        if (input.empty())
            return 0;
        uint64_t value = 0;
        for (char c : input) {
            int digit;
            if (radix == 16 && is_ascii_hex(static_cast<unsigned char>(c)))
                digit = hex_value(static_cast<unsigned char>(c));
            else if (radix == 10 && is_ascii_digit(static_cast<unsigned char>(c)))
                digit = c - '0';
            else if (radix == 8 && c >= '0' && c <= '7')
                digit = c - '0';
            else
                return std::nullopt;
            // The cap is above 32 bits, so a saturated value still fails the range check in
            // parse_ipv4(), and low enough that the next multiplication by 16 fits in 64 bits.
            // Later digits are still checked for validity.
            value = std::min<uint64_t>(
                value * static_cast<uint64_t>(radix) + static_cast<uint64_t>(digit), uint64_t(1) << 40);
        }
        return value;
    }

    // Decides whether a domain has to be an IPv4 address. Only the last label counts, with one
    // trailing dot ignored, so "foo.0x10" is taken as an address and then refused by parse_ipv4()
    // instead of passing as a name.
    bool ends_in_a_number(std::string_view input)
    {
        std::vector<std::string_view> parts;
        size_t start = 0;
        while (true) {
            size_t dot = input.find('.', start);
            parts.push_back(input.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
            if (dot == std::string_view::npos)
                break;
            start = dot + 1;
        }
        if (parts.back().empty()) {
            if (parts.size() == 1)
                return false;
            parts.pop_back();
        }
        auto last = parts.back();
        if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) {
                return is_ascii_digit(static_cast<unsigned char>(c));
            }))
            return true;
        return parse_ipv4_number(last).has_value();
    }

    // Accepts one to four parts, where the last one fills all bytes the others leave. "127.1" has
    // parts 127 and 1, so it becomes 127 * 2^24 + 1, which is 127.0.0.1.
    ErrorOr<uint32_t> parse_ipv4(std::string_view input)
    {
        std::vector<std::string_view> parts;
        size_t start = 0;
        while (true) {
            size_t dot = input.find('.', start);
            parts.push_back(input.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
            if (dot == std::string_view::npos)
                break;
            start = dot + 1;
        }
        if (parts.back().empty() && parts.size() > 1)
            parts.pop_back();
        if (parts.size() > 4)
            return make_error(INVALID_IPV4);
        std::vector<uint64_t> numbers;
        for (auto part : parts) {
            auto number = parse_ipv4_number(part);
            if (!number)
                return make_error(INVALID_IPV4);
            numbers.push_back(*number);
        }
        for (size_t i = 0; i + 1 < numbers.size(); ++i) {
            if (numbers[i] > 255)
                return make_error(INVALID_IPV4);
        }
        // The limit depends on the number of parts: 256 for the last of four, 2^24 for the last of
        // two, 2^32 for a single one.
        if (numbers.back() >= (uint64_t(1) << (8 * (5 - numbers.size()))))
            return make_error(INVALID_IPV4);
        uint64_t ipv4 = numbers.back();
        for (size_t i = 0; i + 1 < numbers.size(); ++i)
            ipv4 += numbers[i] << (8 * (3 - i));
        return static_cast<uint32_t>(ipv4);
    }

    UIDNA const* uts46()
    {
        // The parameters the URL standard fixes for domain to ASCII: no STD3 rules, no
        // hyphen checks, no DNS length checks, nontransitional processing.
        static UIDNA* const idna = [] {
            UErrorCode status = U_ZERO_ERROR;
            UIDNA* created = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII
                    | UIDNA_NONTRANSITIONAL_TO_UNICODE,
                &status);
            VERIFY(U_SUCCESS(status));
            return created;
        }();
        // Built on first use and shared by all later calls; it is not closed, so the pointer stays
        // valid until the process ends.
        return idna;
    }

    // Gives the lower-case ASCII form of a domain. Plain ASCII without punycode labels is only
    // lower-cased and skips ICU; everything else gets the full mapping and its checks. An empty
    // input comes back empty, which parse_host() refuses.
    ErrorOr<std::string> domain_to_ascii(std::string const& domain)
    {
        bool plain_ascii
            = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        if (plain_ascii) {
            std::string lower = ascii::to_lower(domain);
            // Only labels in punycode need the full processing to be checked.
            bool has_ace = lower.starts_with("xn--") || lower.find(".xn--") != std::string::npos;
            if (!has_ace)
                return lower;
        }
        std::string result(domain.size() * 4 + 64, '\0');
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        int32_t length = uidna_nameToASCII_UTF8(uts46(), domain.data(), static_cast<int32_t>(domain.size()),
            result.data(), static_cast<int32_t>(result.size()), &info, &status);
        // ICU reports the length it needs, so one retry with that size is enough. The status has
        // to be reset first, because ICU functions do nothing when they are given a status that
        // already holds a failure.
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            result.assign(static_cast<size_t>(length), '\0');
            status = U_ZERO_ERROR;
            info = UIDNA_INFO_INITIALIZER;
            length = uidna_nameToASCII_UTF8(uts46(), domain.data(), static_cast<int32_t>(domain.size()), result.data(),
                static_cast<int32_t>(result.size()), &info, &status);
        }
        if (U_FAILURE(status))
            return make_error(INVALID_IDN);
        // Length, empty-label and hyphen findings do not make a URL host invalid, so they are
        // masked out; anything else ICU reports rejects the name.
        uint32_t const ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG
            | UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
        if (info.errors & ~ignored)
            return make_error(INVALID_IDN);
        // The buffer was allocated larger than the name, so it is cut to the length ICU wrote.
        result.resize(static_cast<size_t>(length));
        return result;
    }

    // Hosts of schemes that are not special are kept as written: no lower-casing, no
    // percent-decoding and no IPv4 detection. An empty one is allowed here and gets the Empty
    // kind.
    ErrorOr<UrlHost> parse_opaque_host(std::u32string_view input)
    {
        UrlHost host;
        host.kind = UrlHost::Kind::Opaque;
        for (char32_t c : input) {
            if (is_forbidden_host_code_point(c))
                return make_error(INVALID_DOMAIN_CHARACTER);
            percent_encode(host.text, c, EncodeSet::C0Control);
        }
        if (host.text.empty())
            host.kind = UrlHost::Kind::Empty;
        return host;
    }

    // Brackets are tested before `is_opaque`, so IPv6 addresses work for every scheme. The other
    // steps depend on their order: decode, map to ASCII, check characters, and only then look for
    // an IPv4 address.
    ErrorOr<UrlHost> parse_host(std::u32string_view input, bool is_opaque)
    {
        UrlHost host;
        if (!input.empty() && input.front() == '[') {
            if (input.back() != ']' || input.size() < 2)
                return make_error(INVALID_IPV6);
            host.kind = UrlHost::Kind::Ipv6;
            host.ipv6 = TRY(parse_ipv6(input.substr(1, input.size() - 2)));
            return host;
        }
        if (is_opaque)
            return parse_opaque_host(input);
        if (input.empty())
            return make_error(EMPTY_HOST);
        auto domain = unicode::decode_utf8_lossy(percent_decode(unicode::encode_utf8(input)));
        auto ascii = TRY(domain_to_ascii(domain));
        if (ascii.empty())
            return make_error(EMPTY_HOST);
        // This must come after decoding: "a%2Fb" contains no slash as written but becomes "a/b",
        // which is refused here.
        for (char c : ascii) {
            if (is_forbidden_domain_code_point(static_cast<unsigned char>(c)))
                return make_error(INVALID_DOMAIN_CHARACTER);
        }
        if (ends_in_a_number(ascii)) {
            host.kind = UrlHost::Kind::Ipv4;
            host.ipv4 = TRY(parse_ipv4(ascii));
            return host;
        }
        host.kind = UrlHost::Kind::Domain;
        host.text = std::move(ascii);
        return host;
    }

    // Compares exactly, so the scheme must already be lower-case; the parser lowers each letter as
    // it collects the scheme.
    bool is_special_scheme(std::string_view scheme)
    {
        return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp"
            || scheme == "file";
    }

    bool is_windows_drive_letter(std::string_view text)
    {
        return text.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(text[0]))
            && (text[1] == ':' || text[1] == '|');
    }

    bool is_normalized_windows_drive_letter(std::string_view text)
    {
        return is_windows_drive_letter(text) && text[1] == ':';
    }

    // The escaped forms are matched as text, because percent_encode() leaves "%" alone and path
    // segments are never decoded. "%2E" therefore acts as a dot segment just like ".".
    bool is_single_dot(std::string_view s) { return s == "." || ascii::equals_ignoring_case(s, "%2e"); }

    bool is_double_dot(std::string_view s)
    {
        return s == ".." || ascii::equals_ignoring_case(s, ".%2e") || ascii::equals_ignoring_case(s, "%2e.")
            || ascii::equals_ignoring_case(s, "%2e%2e");
    }

} // namespace

// The basic URL parser of the standard, without a base URL and without state
// override: each state below is one of the standard's, in its order.
class UrlParser {
public:
    static ErrorOr<Url> run(std::string_view raw)
    {
        // The parser lives for one call. When parse() fails, TRY returns the error and the partly
        // filled Url is dropped with it.
        UrlParser parser;
        parser.prepare(raw);
        TRY(parser.parse());
        return std::move(parser.m_url);
    }

private:
    enum class State {
        SchemeStart,
        Scheme,
        SpecialAuthoritySlashes,
        SpecialAuthorityIgnoreSlashes,
        PathOrAuthority,
        Authority,
        Host,
        Port,
        File,
        FileSlash,
        FileHost,
        PathStart,
        Path,
        OpaquePath,
        Query,
        Fragment,
    };

    void prepare(std::string_view raw)
    {
        auto decoded = unicode::decode_utf8_code_points(raw);
        size_t begin = 0;
        size_t end = decoded.size();
        while (begin < end && decoded[begin] <= 0x20)
            ++begin;
        while (end > begin && decoded[end - 1] <= 0x20)
            --end;
        for (size_t i = begin; i < end; ++i) {
            char32_t c = decoded[i];
            if (c != '\t' && c != '\n' && c != '\r')
                m_input.push_back(c);
        }
    }

    char32_t at(size_t i) const { return i < m_input.size() ? m_input[i] : END; }
    // The text after the current character, used to look ahead by one. It is empty at the last
    // character and past the end.
    std::u32string_view remaining() const
    {
        return m_pointer + 1 < m_input.size() ? std::u32string_view(m_input).substr(m_pointer + 1)
                                              : std::u32string_view();
    }
    bool special() const { return is_special_scheme(m_url.m_scheme); }

    void shorten_path()
    {
        auto& path = m_url.m_path;
        if (m_url.m_scheme == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0]))
            return;
        if (!path.empty())
            path.pop_back();
    }

    ErrorOr<void> parse()
    {
        State state = State::SchemeStart;
        // Holds the text of the part being read. States that hand over to another clear it, so the
        // next one starts empty.
        std::u32string buffer;
        std::string path_buffer;
        bool at_sign_seen = false;
        bool inside_brackets = false;
        // Has to outlast a single "@": once a colon was seen, text up to any later "@" still
        // belongs to the password.
        bool password_token_seen = false;

        // The pointer runs one past the end, where c is END; "decrease the pointer"
        // relies on unsigned wrap-around followed by the loop's increment.
        for (m_pointer = 0;; ++m_pointer) {
            char32_t c = at(m_pointer);
            // Kept so the end of the loop can tell whether a state stepped back. A state that
            // steps back on END wants the next state to see END as well, for instance to add the
            // final path segment.
            size_t const pointer_before = m_pointer;
            switch (state) {
            case State::SchemeStart:
                if (is_ascii_alpha(c)) {
                    buffer.push_back(ascii_lower(c));
                    state = State::Scheme;
                } else {
                    return make_error(NO_BASE);
                }
                break;

            case State::Scheme:
                if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
                    buffer.push_back(ascii_lower(c));
                } else if (c == ':') {
                    m_url.m_scheme = unicode::encode_utf8(buffer);
                    buffer.clear();
                    if (m_url.m_scheme == "file") {
                        state = State::File;
                    } else if (special()) {
                        state = State::SpecialAuthoritySlashes;
                    } else if (!remaining().empty() && remaining().front() == '/') {
                        state = State::PathOrAuthority;
                        // Steps over the slash that was looked at, so the next state sees the
                        // character after it.
                        ++m_pointer;
                    } else {
                        // The optional must hold a string before the OpaquePath state, which
                        // appends through it. The query and fragment states need the same, and an
                        // empty string also records that the "?" or "#" was there.
                        m_url.m_opaque_path = std::string();
                        state = State::OpaquePath;
                    }
                } else {
                    return make_error(NO_BASE);
                }
                break;

            case State::SpecialAuthoritySlashes:
                state = State::SpecialAuthorityIgnoreSlashes;
                if (c == '/' && !remaining().empty() && remaining().front() == '/')
                    ++m_pointer;
                else
                    --m_pointer;
                break;

            case State::SpecialAuthorityIgnoreSlashes:
                if (c != '/' && c != '\\') {
                    state = State::Authority;
                    --m_pointer;
                }
                break;

            case State::PathOrAuthority:
                if (c == '/') {
                    state = State::Authority;
                } else {
                    state = State::Path;
                    --m_pointer;
                }
                break;

            case State::Authority:
                if (c == '@') {
                    if (at_sign_seen)
                        buffer = U"%40" + buffer;
                    at_sign_seen = true;
                    for (char32_t code_point : buffer) {
                        if (code_point == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        percent_encode(
                            password_token_seen ? m_url.m_password : m_url.m_username, code_point, EncodeSet::Userinfo);
                    }
                    buffer.clear();
                } else if (c == END || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                    if (at_sign_seen && buffer.empty())
                        return make_error(EMPTY_HOST);
                    m_pointer -= buffer.size() + 1;
                    buffer.clear();
                    state = State::Host;
                } else {
                    buffer.push_back(c);
                }
                break;

            case State::Host:
                // Inside brackets a colon separates IPv6 pieces; only one outside them starts the
                // port.
                if (c == ':' && !inside_brackets) {
                    if (buffer.empty())
                        return make_error(EMPTY_HOST);
                    m_url.m_host = TRY(parse_host(buffer, !special()));
                    buffer.clear();
                    state = State::Port;
                } else if (c == END || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                    // The delimiter is handed on to PathStart, which decides what follows the
                    // host.
                    --m_pointer;
                    if (special() && buffer.empty())
                        return make_error(EMPTY_HOST);
                    m_url.m_host = TRY(parse_host(buffer, !special()));
                    buffer.clear();
                    state = State::PathStart;
                } else {
                    if (c == '[')
                        inside_brackets = true;
                    if (c == ']')
                        inside_brackets = false;
                    buffer.push_back(c);
                }
                break;

            case State::Port:
                if (is_ascii_digit(c)) {
                    buffer.push_back(c);
                } else if (c == END || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                    if (!buffer.empty()) {
                        uint32_t port = 0;
                        for (char32_t digit : buffer) {
                            port = port * 10 + (digit - '0');
                            // Checked after each digit, so a long run of digits fails before the
                            // number can overflow; leading zeros are harmless.
                            if (port > 65535)
                                return make_error(INVALID_PORT);
                        }
                        if (Url::default_port(m_url.m_scheme) == port)
                            m_url.m_port.reset();
                        else
                            m_url.m_port = static_cast<uint16_t>(port);
                        buffer.clear();
                    }
                    state = State::PathStart;
                    --m_pointer;
                } else {
                    return make_error(INVALID_PORT);
                }
                break;

            case State::File:
                m_url.m_scheme = "file";
                // A file URL has a host from the start, so serialize() writes "//" even for
                // "file:/x", which has none in its text.
                m_url.m_host = UrlHost {};
                if (c == '/' || c == '\\') {
                    state = State::FileSlash;
                } else {
                    state = State::Path;
                    --m_pointer;
                }
                break;

            case State::FileSlash:
                if (c == '/' || c == '\\') {
                    state = State::FileHost;
                } else {
                    state = State::Path;
                    --m_pointer;
                }
                break;

            case State::FileHost:
                if (c == END || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --m_pointer;
                    if (auto text = unicode::encode_utf8(buffer); is_windows_drive_letter(text)) {
                        // "file://c:/x" names a drive, not a host.
                        path_buffer = text;
                        buffer.clear();
                        state = State::Path;
                    } else if (buffer.empty()) {
                        m_url.m_host = UrlHost {};
                        state = State::PathStart;
                    } else {
                        auto host = TRY(parse_host(buffer, !special()));
                        if (host.kind == UrlHost::Kind::Domain && host.text == "localhost")
                            host = UrlHost {};
                        m_url.m_host = std::move(host);
                        buffer.clear();
                        state = State::PathStart;
                    }
                } else {
                    buffer.push_back(c);
                }
                break;

            case State::PathStart:
                if (special()) {
                    state = State::Path;
                    if (c != '/' && c != '\\')
                        --m_pointer;
                } else if (c == '?') {
                    m_url.m_query = std::string();
                    state = State::Query;
                } else if (c == '#') {
                    m_url.m_fragment = std::string();
                    state = State::Fragment;
                } else if (c != END) {
                    state = State::Path;
                    if (c != '/')
                        --m_pointer;
                }
                break;

            case State::Path:
                // Ends a segment. Dot segments are resolved here as they appear, so m_path never
                // holds one.
                if (c == END || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
                    bool slash = c == '/' || (special() && c == '\\');
                    if (is_double_dot(path_buffer)) {
                        shorten_path();
                        // A dot segment at the end leaves an empty last segment, which keeps the
                        // trailing slash: "/a/b/.." gives "/a/". With a slash after it, the next
                        // segment takes that place.
                        if (!slash)
                            m_url.m_path.emplace_back();
                    } else if (is_single_dot(path_buffer) && !slash) {
                        m_url.m_path.emplace_back();
                    } else if (!is_single_dot(path_buffer)) {
                        // A drive letter at the start of a file path is stored with a colon, so
                        // "c|" becomes "c:"; shorten_path() recognizes only that form.
                        if (m_url.m_scheme == "file" && m_url.m_path.empty() && is_windows_drive_letter(path_buffer))
                            path_buffer[1] = ':';
                        m_url.m_path.push_back(path_buffer);
                    }
                    path_buffer.clear();
                    if (c == '?') {
                        m_url.m_query = std::string();
                        state = State::Query;
                    } else if (c == '#') {
                        m_url.m_fragment = std::string();
                        state = State::Fragment;
                    }
                } else {
                    percent_encode(path_buffer, c, EncodeSet::Path);
                }
                break;

            case State::OpaquePath:
                if (c == '?') {
                    m_url.m_query = std::string();
                    state = State::Query;
                } else if (c == '#') {
                    m_url.m_fragment = std::string();
                    state = State::Fragment;
                } else if (c != END) {
                    percent_encode(*m_url.m_opaque_path, c, EncodeSet::C0Control);
                }
                break;

            case State::Query:
                if (c == '#') {
                    m_url.m_fragment = std::string();
                    state = State::Fragment;
                } else if (c != END) {
                    // Special schemes also escape the apostrophe: "a'b" becomes "a%27b" in an http
                    // query and stays as it is in that of an unknown scheme.
                    percent_encode(*m_url.m_query, c, special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
                }
                break;

            case State::Fragment:
                if (c != END)
                    percent_encode(*m_url.m_fragment, c, EncodeSet::Fragment);
                break;
            }
            // The end is seen once by the state that does not step back from it.
            if (c == END && m_pointer == pointer_before)
                break;
        }
        return {};
    }

    std::u32string m_input;
    // Index of the current character. The loop in parse() advances it after each state, so a state
    // that wants its character read again subtracts one.
    size_t m_pointer = 0;
    Url m_url;
};

ErrorOr<Url> Url::parse(std::string_view input) { return UrlParser::run(input); }

bool Url::is_special() const { return is_special_scheme(m_scheme); }

std::optional<uint16_t> Url::default_port(std::string_view scheme)
{
    if (scheme == "http" || scheme == "ws")
        return 80;
    if (scheme == "https" || scheme == "wss")
        return 443;
    if (scheme == "ftp")
        return 21;
    return std::nullopt;
}

// An explicit port wins. The result is empty only for a URL without one whose scheme has no known
// default.
std::optional<uint16_t> Url::port_or_default() const { return m_port ? m_port : default_port(m_scheme); }

// Writes the host as it appears in a URL, with brackets around IPv6. Domain and opaque text was
// already normalized or escaped by the parser, so it is returned unchanged.
std::string UrlHost::serialize() const
{
    switch (kind) {
    case Kind::Domain:
    case Kind::Opaque:
        return text;
    case Kind::Empty:
        return {};
    case Kind::Ipv4:
        return fmt::format("{}.{}.{}.{}", ipv4 >> 24, (ipv4 >> 16) & 0xFF, (ipv4 >> 8) & 0xFF, ipv4 & 0xFF);
    case Kind::Ipv6: {
        // The first longest run of two or more zero pieces is compressed to "::".
        std::optional<size_t> compress;
        // Starting at 1 keeps a single zero piece from being compressed, and the strict comparison
        // below keeps the first of two equal runs.
        size_t best = 1;
        for (size_t i = 0; i < 8;) {
            if (ipv6[i] != 0) {
                ++i;
                continue;
            }
            size_t run = 0;
            while (i + run < 8 && ipv6[i + run] == 0)
                ++run;
            if (run > best) {
                best = run;
                compress = i;
            }
            i += run;
        }
        std::string out = "[";
        bool ignore_zero = false;
        for (size_t i = 0; i < 8; ++i) {
            if (ignore_zero && ipv6[i] == 0)
                continue;
            ignore_zero = false;
            if (compress == i) {
                // The piece before already wrote one colon, so one more makes "::"; at index 0
                // there is none and both are needed. Pieces 1, 0, 0, 2, 0, 0, 0, 3 give
                // "[1:0:0:2::3]".
                out += i == 0 ? "::" : ":";
                ignore_zero = true;
                continue;
            }
            out += fmt::format("{:x}", ipv6[i]);
            if (i != 7)
                out += ':';
        }
        out += ']';
        return out;
    }
    }
    return {};
}

// Each segment brings its own leading slash, so no segments give "", a single empty one gives "/",
// and "a" followed by an empty one gives "/a/". An opaque path gets no slash.
std::string Url::pathname() const
{
    if (m_opaque_path)
        return *m_opaque_path;
    std::string out;
    for (auto const& segment : m_path) {
        out += '/';
        out += segment;
    }
    return out;
}

// An empty query gives an empty string without the "?", just as hash() does for the fragment.
// serialize() differs: it keeps the bare "?" or "#".
std::string Url::search() const { return m_query && !m_query->empty() ? "?" + *m_query : std::string(); }

std::string Url::hash() const { return m_fragment && !m_fragment->empty() ? "#" + *m_fragment : std::string(); }

std::string Url::serialize() const
{
    std::string out = m_scheme + ":";
    if (m_host) {
        out += "//";
        if (has_credentials()) {
            out += m_username;
            if (!m_password.empty())
                out += ":" + m_password;
            out += '@';
        }
        out += m_host->serialize();
        if (m_port)
            out += fmt::format(":{}", *m_port);
    }
    if (!m_host && !m_opaque_path && m_path.size() > 1 && m_path[0].empty())
        out += "/.";
    out += pathname();
    if (m_query)
        out += "?" + *m_query;
    if (m_fragment)
        out += "#" + *m_fragment;
    return out;
}

} // namespace zephrin
