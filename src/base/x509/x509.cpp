/*
 * Reads PEM text and DER certificates through OpenSSL and gives back PEM, readable names, raw name
 * bytes and SHA-256 digests. scan_pem() yields the decoded bytes of each block, which a caller can
 * hand to Certificate::from_der() or check_certificate_der(). Both refuse bytes after the
 * certificate; the second tries a process-wide library context that builds no public key and
 * leaves each refusal to the first. The helpers copy OpenSSL's buffers into std::string, so
 * callers of the text functions have nothing to free.
 */
#include "base/x509/x509.h"

#include "base/text/ascii.h"
#include "base/text/base64.h"

#include "base/text/unicode.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/provider.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unicode/utf8.h>
#include <utility>

namespace zephrin::x509 {

namespace {

    // Counted in code points, not bytes: the UTF-8 text can take up to 480 bytes.
    constexpr size_t DISPLAY_NAME_MAX_CHARACTERS = 120;
    constexpr size_t PEM_LINE_LENGTH = 64;

    bool is_base64_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

    // White space between the characters of a PEM body is skipped; the rest is strict.
    std::optional<std::string> base64_decode(std::string_view text)
    {
        // A body whose lines scan_pem() joined has none left, and the start-up decodes a
        // system bundle of a hundred and more: no copy then.
        if (std::ranges::none_of(text, is_base64_space))
            return zephrin::base64_decode(text);
        // White space found here stood at the start or in the middle of a line when the body comes
        // from scan_pem(), as trim_line_end() has taken the rest.
        std::string symbols;
        symbols.reserve(text.size());
        for (char c : text) {
            if (!is_base64_space(c))
                symbols.push_back(c);
        }
        return zephrin::base64_decode(symbols);
    }

    // Strips the CR of a CRLF line end along with trailing blanks. The line feed needs no case,
    // since callers cut the text at it.
    std::string_view trim_line_end(std::string_view line)
    {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        return line;
    }

    // Yields what stands between the keyword and the closing dashes: "-----BEGIN CERTIFICATE-----"
    // with the keyword "BEGIN " gives "CERTIFICATE". The result is a view into the line, so it
    // must not outlive the scanned text.
    std::optional<std::string_view> boundary_label(std::string_view line, std::string_view keyword)
    {
        constexpr std::string_view DASHES = "-----";
        if (!line.starts_with(DASHES) || !line.ends_with(DASHES))
            return std::nullopt;
        auto inner = line.substr(DASHES.size());
        // The length test keeps remove_suffix() from cutting into the keyword. An empty label
        // passes: after the first dashes "-----BEGIN -----" has 11 characters left, exactly 6 + 5.
        if (!inner.starts_with(keyword) || inner.size() < keyword.size() + DASHES.size())
            return std::nullopt;
        inner.remove_prefix(keyword.size());
        inner.remove_suffix(DASHES.size());
        return inner;
    }

    // Splits on Unicode White_Space, joins with single spaces and keeps the first 120
    // characters (code points).
    std::string collapse_and_cut(std::string_view text)
    {
        // U8_NEXT reports malformed input as a negative number, which the cast to char32_t below
        // would turn into a huge one, so the text is repaired before the loop.
        std::string valid = unicode::decode_utf8_lossy(text);
        std::string out;
        size_t characters = 0;
        bool pending_space = false;
        int32_t length = static_cast<int32_t>(valid.size());
        auto const* data = reinterpret_cast<uint8_t const*>(valid.data());
        for (int32_t i = 0; i < length && characters < DISPLAY_NAME_MAX_CHARACTERS;) {
            int32_t start = i;
            UChar32 c;
            U8_NEXT(data, i, length, c);
            if (unicode::is_white_space(static_cast<char32_t>(c))) {
                // Leading white space leaves this false, and a run of it leaves one pending space.
                // That space is written only when another character follows, which drops trailing
                // white space as well.
                pending_space = !out.empty();
                continue;
            }
            if (pending_space) {
                out.push_back(' ');
                pending_space = false;
                // The joining space counts too, so reaching the limit here stops before the next
                // character, which would be the 121st.
                if (++characters == DISPLAY_NAME_MAX_CHARACTERS)
                    break;
            }
            // Copies the whole sequence U8_NEXT stepped over, one to four bytes, so the cut at the
            // limit never splits a character.
            out.append(valid, start, i - start);
            ++characters;
        }
        return out;
    }

    std::string hex(unsigned char const* data, size_t length)
    {
        std::string out;
        out.reserve(length * 2);
        for (size_t i = 0; i < length; ++i)
            out += fmt::format("{:02X}", data[i]);
        return out;
    }

    // Text types are converted to UTF-8, so a BMPString reads as text. Another type, or a failed
    // conversion, ends as "#" and the content bytes in hexadecimal: 0x01 0xAB gives "#01AB".
    std::string attribute_value_text(ASN1_STRING const* value)
    {
        switch (ASN1_STRING_type(value)) {
        case V_ASN1_UTF8STRING:
        case V_ASN1_PRINTABLESTRING:
        case V_ASN1_IA5STRING:
        case V_ASN1_NUMERICSTRING:
        case V_ASN1_T61STRING:
        case V_ASN1_VISIBLESTRING:
        case V_ASN1_BMPSTRING:
        case V_ASN1_UNIVERSALSTRING: {
            unsigned char* utf8 = nullptr;
            int length = ASN1_STRING_to_UTF8(&utf8, value);
            // A negative length means failure, with no buffer to free; zero is a valid empty text.
            if (length >= 0) {
                std::string text(reinterpret_cast<char const*>(utf8), static_cast<size_t>(length));
                OPENSSL_free(utf8);
                return unicode::decode_utf8_lossy(text);
            }
            break;
        }
        default:
            break;
        }
        return "#" + hex(ASN1_STRING_get0_data(value), static_cast<size_t>(ASN1_STRING_length(value)));
    }

    // Types OpenSSL knows give its short name, such as "CN" for the common name. For the rest the
    // last argument of OBJ_obj2txt() asks for the dotted number, cut if need be to fit the buffer
    // with its terminator.
    std::string attribute_short_name(ASN1_OBJECT const* object)
    {
        int nid = OBJ_obj2nid(object);
        if (nid != NID_undef) {
            if (char const* name = OBJ_nid2sn(nid))
                return name;
        }
        std::array<char, 128> buffer {};
        OBJ_obj2txt(buffer.data(), static_cast<int>(buffer.size()), object, 1);
        return buffer.data();
    }

    // Lists the entries in their stored order. Neighbours with the same set number belong to one
    // multi-valued part and are joined by " + ", others by ", ": CN=a and OU=b in one set, then
    // O=c, read "CN=a + OU=b, O=c".
    std::string one_line_name(X509_NAME const* name)
    {
        std::string out;
        int previous_set = -1;
        int count = X509_NAME_entry_count(name);
        for (int i = 0; i < count; ++i) {
            X509_NAME_ENTRY const* entry = X509_NAME_get_entry(name, i);
            int set = X509_NAME_ENTRY_set(entry);
            if (i > 0)
                out += set == previous_set ? " + " : ", ";
            previous_set = set;
            out += attribute_short_name(X509_NAME_ENTRY_get_object(entry));
            out += '=';
            out += attribute_value_text(X509_NAME_ENTRY_get_data(entry));
        }
        return out;
    }

    std::string display_name(X509_NAME const* name)
    {
        int count = X509_NAME_entry_count(name);
        for (int i = 0; i < count; ++i) {
            X509_NAME_ENTRY const* entry = X509_NAME_get_entry(name, i);
            if (OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)) != NID_commonName)
                continue;
            // Only the first common name counts; when it is not plain text the whole
            // name is shown instead.
            ASN1_STRING const* value = X509_NAME_ENTRY_get_data(entry);
            int type = ASN1_STRING_type(value);
            // The bytes of these types can be checked as UTF-8 as they stand. A common name of
            // another type, a BMPString say, ends the search, and the whole name is shown with
            // that value converted by attribute_value_text().
            bool text_type = type == V_ASN1_UTF8STRING || type == V_ASN1_NUMERICSTRING || type == V_ASN1_PRINTABLESTRING
                || type == V_ASN1_IA5STRING;
            std::string_view bytes(reinterpret_cast<char const*>(ASN1_STRING_get0_data(value)),
                static_cast<size_t>(ASN1_STRING_length(value)));
            if (text_type && unicode::is_valid_utf8(bytes))
                return collapse_and_cut(bytes);
            break;
        }
        return collapse_and_cut(one_line_name(name));
    }

    // The bytes stay owned by the name, so they are copied and not freed. An empty result means
    // failure: even a name without entries encodes to two bytes, 30 00.
    std::string name_der(X509_NAME const* name)
    {
        unsigned char const* der = nullptr;
        size_t length = 0;
        if (X509_NAME_get0_der(const_cast<X509_NAME*>(name), &der, &length) != 1)
            return {};
        return std::string(reinterpret_cast<char const*>(der), length);
    }

    // Given a null output pointer, i2d_X509() allocates the buffer itself, and it has to go back
    // through OPENSSL_free() after the copy. An empty string stands for a failed encoding.
    std::string der_of(X509 const* certificate)
    {
        unsigned char* out = nullptr;
        int length = i2d_X509(certificate, &out);
        if (length < 0)
            return {};
        std::string bytes(reinterpret_cast<char const*>(out), static_cast<size_t>(length));
        OPENSSL_free(out);
        return bytes;
    }

    // A library context whose only provider is the null one, which offers no algorithm
    // and no decoder, and whose presence keeps the default provider from being loaded
    // into it as a fallback. A certificate decoded in it gets no public key: the key
    // decoding is opportunistic, and when no decoder is found the certificate is taken
    // without one. Made once and kept for the process's life; null when OpenSSL cannot
    // make it.
    OSSL_LIB_CTX* keyless_context()
    {
        // The initialiser of a local static runs once even when threads race to it. A null result
        // is kept as well: set-up is not tried again, and check_certificate_der() then goes
        // straight to from_der().
        static OSSL_LIB_CTX* const s_context = []() -> OSSL_LIB_CTX* {
            OSSL_LIB_CTX* context = OSSL_LIB_CTX_new();
            if (context && !OSSL_PROVIDER_load(context, "null")) {
                OSSL_LIB_CTX_free(context);
                context = nullptr;
            }
            // Errors from a failed set-up would otherwise stay in this thread's queue for whoever
            // reads it next.
            ERR_clear_error();
            return context;
        }();
        return s_context;
    }

    std::string openssl_error_text()
    {
        // ERR_get_error() takes the oldest queued error, which is why from_der() empties the queue
        // before it decodes: a leftover would be reported in place of the real cause. The clearing
        // comes after the read, as it would drop this code too.
        unsigned long code = ERR_get_error();
        ERR_clear_error();
        if (code == 0)
            return "unknown certificate decoding error";
        std::array<char, 256> buffer {};
        ERR_error_string_n(code, buffer.data(), buffer.size());
        return buffer.data();
    }

} // namespace

// Walks the lines with at most one block open. Its body grows until an end line, another begin
// line or the end of the text closes it, and only an end line with the same label gets the body
// decoded.
std::vector<PemBlock> scan_pem(std::string_view text)
{
    std::vector<PemBlock> blocks;
    std::optional<PemBlock> open;
    std::string body;

    // Lists the open block as it stands, including one whose data was just decoded. The reset is
    // needed because moving the block out leaves the optional engaged.
    auto close_broken = [&] {
        blocks.push_back(std::move(*open));
        open.reset();
    };

    for (auto raw_line : ascii::split(text, '\n')) {
        std::string_view line = trim_line_end(raw_line);

        if (open) {
            if (auto label = boundary_label(line, "END ")) {
                // An end line with another label still closes the block, without data. One met
                // while no block is open matches nothing below and is ignored.
                if (*label == open->label)
                    open->data = base64_decode(body);
                close_broken();
                continue;
            }
            // Does not continue after closing: the same line has to reach the test below, which
            // opens the new block.
            if (boundary_label(line, "BEGIN ")) {
                // A new block before the end line: the open block never ended.
                close_broken();
            } else {
                body.append(line);
                continue;
            }
        }
        if (auto label = boundary_label(line, "BEGIN ")) {
            open = PemBlock { std::string(*label), std::nullopt };
            body.clear();
        }
    }
    if (open)
        close_broken();
    return blocks;
}

// Looks for the begin line as plain text, then holds each hit to the line rules of scan_pem(): it
// must start a line, and nothing but trailing blanks or a CR may follow it. "x-----BEGIN
// CERTIFICATE-----" is found but not counted.
size_t count_pem_blocks(std::string_view text, std::string_view label)
{
    // scan_pem opens a block at every BEGIN line, inside an open block or not, and
    // lists each block it opens once.
    std::string const begin = fmt::format("-----BEGIN {}-----", label);
    size_t count = 0;
    for (size_t at = text.find(begin); at != std::string_view::npos; at = text.find(begin, at + 1)) {
        if (at != 0 && text[at - 1] != '\n')
            continue;
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos)
            end = text.size();
        if (trim_line_end(text.substr(at, end - at)) == begin)
            ++count;
    }
    return count;
}

ErrorOr<Certificate> Certificate::from_der(std::string_view der)
{
    ERR_clear_error();
    auto const* start = reinterpret_cast<unsigned char const*>(der.data());
    auto const* cursor = start;
    X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
    if (!certificate)
        return make_error(openssl_error_text());
    // d2i_X509() moves the cursor past what it decoded and accepts bytes after it, so the end is
    // compared here. No Certificate owns the object yet, hence the free by hand.
    if (cursor != start + der.size()) {
        X509_free(certificate);
        return make_error("unexpected data after the certificate");
    }
    return Certificate(certificate);
}

// Leaves null behind, which X509_free() accepts, so the source's destructor does nothing. The
// accessors do not test the pointer: a moved-from certificate may only be assigned to or
// destroyed.
Certificate::Certificate(Certificate&& other) noexcept
    : m_certificate(std::exchange(other.m_certificate, nullptr))
{
}

Certificate& Certificate::operator=(Certificate&& other) noexcept
{
    // Without this test, assigning a certificate to itself would free it and then keep the dead
    // pointer.
    if (this != &other) {
        X509_free(m_certificate);
        m_certificate = std::exchange(other.m_certificate, nullptr);
    }
    return *this;
}

Certificate::~Certificate() { X509_free(m_certificate); }

std::string Certificate::der() const { return der_of(m_certificate); }

std::string Certificate::pem() const { return der_to_pem(der()); }

std::string Certificate::subject_der() const { return name_der(X509_get_subject_name(m_certificate)); }

std::string Certificate::issuer_der() const { return name_der(X509_get_issuer_name(m_certificate)); }

bool Certificate::is_ca() const
{
    // The search starts after the given index, so -1 covers the whole list and the second call,
    // given the first hit, looks for a repeat.
    int index = X509_get_ext_by_NID(m_certificate, NID_basic_constraints, -1);
    if (index < 0)
        return false;
    if (X509_get_ext_by_NID(m_certificate, NID_basic_constraints, index) >= 0)
        return false;
    // An extension that does not decode gives null and counts as no CA. The decoded structure is a
    // separate allocation, so the flag is copied out before it is freed.
    auto* constraints = static_cast<BASIC_CONSTRAINTS*>(X509V3_EXT_d2i(X509_get_ext(m_certificate, index)));
    if (!constraints)
        return false;
    bool ca = constraints->ca != 0;
    BASIC_CONSTRAINTS_free(constraints);
    return ca;
}

std::string Certificate::subject_display_name() const { return display_name(X509_get_subject_name(m_certificate)); }

std::string Certificate::issuer_display_name() const { return display_name(X509_get_issuer_name(m_certificate)); }

// Acceptance normally costs one decoding without the key; a refusal costs a second, full one. The
// text returned is encoded from the decoded object on either path.
ErrorOr<std::string> check_certificate_der(std::string_view der)
{
    if (OSSL_LIB_CTX* context = keyless_context()) {
        // Decoded through the item rather than d2i_X509(), which another OpenSSL may
        // extend with work of its own (the extensions read, digests fetched) that this
        // context cannot do.
        auto const* start = reinterpret_cast<unsigned char const*>(der.data());
        auto const* cursor = start;
        auto* certificate = reinterpret_cast<X509*>(
            ASN1_item_d2i_ex(nullptr, &cursor, static_cast<long>(der.size()), ASN1_ITEM_rptr(X509), context, nullptr));
        // As in from_der(), a cursor short of the end means bytes after the certificate.
        if (certificate && cursor == start + der.size()) {
            std::string bytes = der_of(certificate);
            X509_free(certificate);
            if (!bytes.empty())
                return bytes;
        }
        X509_free(certificate);
        ERR_clear_error();
    }
    // A refusal is rare: the full decoding gives its outcome and text, so a refused
    // certificate reads exactly as from_der() words it.
    auto certificate = TRY(Certificate::from_der(der));
    return certificate.der();
}

std::string der_to_pem(std::string_view der, std::string_view label)
{
    std::string encoded = base64_encode(der);
    std::string out = fmt::format("-----BEGIN {}-----\n", label);
    // append() stops at the end of the text, so the last line may be short: 75 bytes encode to 100
    // characters, in lines of 64 and 36. Empty input leaves only the two boundary lines.
    for (size_t i = 0; i < encoded.size(); i += PEM_LINE_LENGTH) {
        out.append(encoded, i, PEM_LINE_LENGTH);
        out.push_back('\n');
    }
    out += fmt::format("-----END {}-----\n", label);
    return out;
}

namespace {

    // Writes two digits for each byte, high half first, from the given digit table. A separator of
    // 0 means none.
    std::string sha256_text(std::string_view bytes, char const* digits, char separator)
    {
        std::array<unsigned char, EVP_MAX_MD_SIZE> digest {};
        unsigned int length = 0;
        EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
        std::string out;
        // Enough for both forms: 32 bytes reserve 96 characters, while the pairs with 31
        // separators take 95 and the plain digits 64.
        out.reserve(length * 3);
        for (unsigned int i = 0; i < length; ++i) {
            if (i > 0 && separator)
                out.push_back(separator);
            out.push_back(digits[digest[i] >> 4]);
            out.push_back(digits[digest[i] & 0x0F]);
        }
        return out;
    }

} // namespace

std::string sha256_fingerprint(std::string_view bytes) { return sha256_text(bytes, "0123456789ABCDEF", ':'); }

std::string sha256_hex(std::string_view bytes) { return sha256_text(bytes, "0123456789abcdef", 0); }

} // namespace zephrin::x509
