/*
 * Checks the PEM scanner and the certificate check that leaves the public key undecoded, each
 * against a fuller counterpart. The PEM tests feed small texts to scan_pem and compare its blocks
 * with the expected count or bytes. The certificate tests build real certificates with OpenSSL,
 * change chosen bytes of their DER, and pass the result to expect_same_outcome, which runs both
 * Certificate::from_der and check_certificate_der. The two must agree on acceptance, on the
 * returned DER and on the error message. The last test does the same with the trust bundles of the
 * machine and is skipped where there are none.
 */
#include "base/x509/x509.h"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <initializer_list>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <optional>
#include <sstream>
#include <string>

using namespace zephrin;

// The count is what a bundle is refused by before any block is decoded, so it must
// agree with the blocks the full scan lists, however the text is laid out.
TEST(PemCount, counts_the_blocks_the_scan_lists_without_decoding_them)
{
    // AAAA is valid base64 but no certificate, which is enough here: the scan lists blocks by
    // their lines and does not judge what they hold.
    std::string const block = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
    struct Case {
        char const* name;
        std::string text;
        size_t certificates;
    };
    // What counts is a begin line that starts in the first column, carries the exact label and has
    // at most blanks after it. An end line is not needed, so a block cut off by the next begin
    // line still counts and the row expects 2.
    Case const cases[] = {
        { "no text", "", 0 },
        { "three blocks", block + block + block, 3 },
        { "CRLF line ends and trailing blanks", "-----BEGIN CERTIFICATE----- \r\nAAAA\r\n-----END CERTIFICATE-----\r\n",
            1 },
        { "the last line without its end", "-----BEGIN CERTIFICATE-----", 1 },
        { "a block that never ends before the next", "-----BEGIN CERTIFICATE-----\nAAAA\n" + block, 2 },
        { "a block without an end at the end of the text", block + "-----BEGIN CERTIFICATE-----\nAAAA\n", 2 },
        { "an indented begin line", " -----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", 0 },
        { "a begin line with more after it", "-----BEGIN CERTIFICATE-----x\nAAAA\n-----END CERTIFICATE-----\n", 0 },
        { "other labels", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n" + block, 1 },
        { "a longer label", "-----BEGIN CERTIFICATE REQUEST-----\nAAAA\n-----END CERTIFICATE REQUEST-----\n", 0 },
        { "the words inside a line", "text -----BEGIN CERTIFICATE----- text\n" + block, 1 },
    };
    for (auto const& c : cases) {
        auto blocks = x509::scan_pem(c.text);
        auto scanned = static_cast<size_t>(
            std::count_if(blocks.begin(), blocks.end(), [](auto const& b) { return b.label == "CERTIFICATE"; }));
        // Both functions are held to the written number and not just to each other, so a mistake
        // they share cannot pass as agreement.
        EXPECT_EQ(scanned, c.certificates) << c.name;
        EXPECT_EQ(x509::count_pem_blocks(c.text, "CERTIFICATE"), c.certificates) << c.name;
    }
}

// A body's white space inside and at the start of its lines is skipped like the line
// ends; anything else outside the alphabet refuses the block.
TEST(PemScan, decodes_a_body_with_or_without_white_space_to_the_same_bytes)
{
    struct Case {
        char const* name;
        std::string body;
        std::optional<std::string> data;
    };
    // A refused body leaves the block listed but without data, whereas an empty body gives data
    // that is present and empty. "aGVsbG8gd29ybGQ" has 15 symbols, so its last group has three and
    // no padding, and it is refused. The spaced variants repeat a verdict to show that skipping
    // white space does not change it.
    Case const cases[] = {
        { "one line", "aGVsbG8gd29ybGQh", "hello world!" },
        { "lines", "aGVsbG8g\nd29ybGQh", "hello world!" },
        { "CRLF and trailing blanks", "aGVsbG8g \t\r\nd29ybGQh\r", "hello world!" },
        { "indented lines", "  aGVsbG8g\n\td29ybGQh", "hello world!" },
        { "blanks inside a line", "aGVs bG8g\td29y bGQh", "hello world!" },
        { "padding", "aGk=", "hi" },
        { "no body", "", "" },
        { "a character outside the alphabet", "aGVsbG8g*29ybGQh", std::nullopt },
        { "the same, spaced", "aGVsbG8g *29ybGQh", std::nullopt },
        { "a group cut short", "aGVsbG8gd29ybGQ", std::nullopt },
        { "the same, spaced", "aGVs bG8g d29y bGQ", std::nullopt },
    };
    for (auto const& c : cases) {
        auto blocks = x509::scan_pem("-----BEGIN X-----\n" + c.body + "\n-----END X-----\n");
        // Fatal, because the next line reads the first block.
        ASSERT_EQ(blocks.size(), 1u) << c.name;
        EXPECT_EQ(blocks[0].data, c.data) << c.name;
    }
}

// Named, so that the helpers meet no namesake when test files are compiled together.
namespace x509_check_cases {

// Takes ints because values from 0x80 up would be a narrowing error in a braced list of signed
// chars. Zero bytes are kept, as the string is built byte by byte.
std::string bytes_of(std::initializer_list<int> values)
{
    std::string out;
    for (int value : values)
        out.push_back(static_cast<char>(value));
    return out;
}

// A self-signed CA certificate of the key, serial 0x0A0B0C, with one extension: a
// critical basic constraints that says CA. Takes over the key.
std::string certificate_of(EVP_PKEY* key)
{
    X509* certificate = X509_new();
    // The field counts from zero, so 2 means version 3, the version that allows extensions.
    X509_set_version(certificate, 2);
    // A fixed serial puts the known bytes 02 03 0A 0B 0C into the DER, where the cases below find
    // and change them.
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 0x0A0B0C);
    X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
    // This points into the certificate and is not a copy: entries added to it land in the subject
    // directly, and it must not be freed here.
    X509_NAME* name = X509_get_subject_name(certificate);
    // Long enough that the signed part, as the whole, has a length of two bytes.
    for (auto [field, value] : { std::pair { "O", "Organisation of the Structure Checks, Certificate Division" },
             std::pair { "OU", "Department of Certificates Whose Bytes Were Changed On Purpose" },
             std::pair { "CN", "Structure Root" } })
        X509_NAME_add_entry_by_txt(
            name, field, MBSTRING_UTF8, reinterpret_cast<unsigned char const*>(value), -1, -1, 0);
    // The subject must be complete by now, since the issuer is a copy of it.
    X509_set_issuer_name(certificate, name);
    X509_set_pubkey(certificate, key);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, "critical,CA:TRUE");
    // The certificate keeps its own copy, so the extension is freed right after; -1 appends it.
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
    // Signing comes last because it covers the encoded fields set above. It also writes the
    // algorithm identifier in both places, inside the signed part and after it.
    X509_sign(certificate, key, EVP_sha256());
    // With a null pointer i2d_X509 allocates the buffer itself, and OPENSSL_free has to release
    // it.
    unsigned char* out = nullptr;
    int length = i2d_X509(certificate, &out);
    // A failed encoding returns a negative length, which would turn into a huge size. Clamped to 0
    // it gives an empty string, and the caller asserts against that.
    std::string der(reinterpret_cast<char const*>(out), static_cast<size_t>(std::max(length, 0)));
    OPENSSL_free(out);
    X509_free(certificate);
    EVP_PKEY_free(key);
    return der;
}

// The DER with the first (or last) occurrence of `from` replaced by `to`; empty, and
// the test failed, when the bytes hold no `from`.
enum class Occurrence { First, Last };
std::string replaced(
    std::string der, std::string const& from, std::string const& to, Occurrence which = Occurrence::First)
{
    size_t at = which == Occurrence::First ? der.find(from) : der.rfind(from);
    if (at == std::string::npos) {
        // Not an ASSERT, because those return without a value and this function returns a string.
        ADD_FAILURE() << "pattern not in the certificate";
        return {};
    }
    // The table below swaps patterns for ones of equal size, so the enclosing DER lengths stay
    // right and the changed field alone decides the outcome.
    return der.replace(at, from.size(), to);
}

// The length of the header at `at`, of the two-byte long form (a certificate and its
// signed part are both between 256 and 65535 bytes here), set to `length`.
std::string with_length_at(std::string der, size_t at, size_t length)
{
    // 0x82 after the tag says that two length bytes follow. In any other form the writes below
    // would hit something else.
    EXPECT_EQ(static_cast<unsigned char>(der[at + 1]), 0x82);
    der[at + 2] = static_cast<char>(length >> 8);
    der[at + 3] = static_cast<char>(length & 0xFF);
    return der;
}

// Reads the length that with_length_at writes, high byte first: 30 82 02 45 gives 0x0245, or 581.
// The four header bytes are not part of it. The casts to unsigned char keep bytes from 0x80 up
// from turning negative before they are joined.
size_t length_at(std::string const& der, size_t at)
{
    return static_cast<size_t>(static_cast<unsigned char>(der[at + 2])) << 8 | static_cast<unsigned char>(der[at + 3]);
}

// A failed ASSERT leaves this helper but not the test that called it, so the remaining cases still
// run. The name is printed with each failure to tell them apart.
void expect_same_outcome(std::string const& name, std::string const& der, bool taken)
{
    auto decoded = x509::Certificate::from_der(der);
    auto checked = x509::check_certificate_der(der);
    ASSERT_EQ(decoded.has_value(), taken) << name << (decoded ? "" : ": " + decoded.error().message);
    ASSERT_EQ(checked.has_value(), decoded.has_value()) << name;
    // Agreement goes beyond yes or no: a taken certificate must give the same DER, a refused one
    // the same message.
    if (decoded)
        EXPECT_EQ(*checked, decoded->der()) << name;
    else
        EXPECT_EQ(checked.error().message, decoded.error().message) << name;
}

} // namespace x509_check_cases

// The check that skips the public key must take and refuse what the full decoding
// does, whatever is wrong with the bytes; the key's content is the one part the full
// decoding does not judge either.
TEST(CertificateCheck, takes_and_refuses_what_the_full_decoding_does)
{
    using namespace x509_check_cases;
    // The key is handed over and freed inside certificate_of, so nothing is left to release here.
    std::string const ec = certificate_of(EVP_EC_gen("P-256"));
    std::string const rsa = certificate_of(EVP_RSA_gen(2048));
    ASSERT_FALSE(ec.empty());
    ASSERT_FALSE(rsa.empty());
    // The outer sequence has its header at 0, and the signed part, its first element, has its own
    // at 4. The offsets in the cases below build on these two four-byte headers.
    size_t const ec_length = length_at(ec, 0);
    size_t const signed_length = length_at(ec, 4);
    auto const ec_key_algorithm = bytes_of({ 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01 });
    auto const p256 = bytes_of({ 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07 });
    // A bit string of 0x42 = 66 bytes: the count of unused bits, the 04 that marks an uncompressed
    // point, and two coordinates of 32 bytes.
    auto const ec_key_bits = bytes_of({ 0x03, 0x42, 0x00, 0x04 });
    // These bytes occur twice, in the signed part and again before the signature. The search from
    // the front finds the inner one, Occurrence::Last the outer one.
    auto const ecdsa_sha256 = bytes_of({ 0x30, 0x0A, 0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02 });
    // The length 0x010F = 271 covers the unused-bits byte, the inner sequence's four-byte header
    // and its 0x010A = 266 bytes of content.
    auto const rsa_key_bits = bytes_of({ 0x03, 0x82, 0x01, 0x0F, 0x00, 0x30, 0x82, 0x01, 0x0A });
    auto const rsa_key_algorithm
        = bytes_of({ 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00 });
    // The extension's identifier, its critical flag set to true, and an octet string of 5 bytes
    // that wraps a sequence holding the CA flag.
    auto const basic_constraints
        = bytes_of({ 0x06, 0x03, 0x55, 0x1D, 0x13, 0x01, 0x01, 0xFF, 0x04, 0x05, 0x30, 0x03, 0x01, 0x01, 0xFF });
    auto const serial = bytes_of({ 0x02, 0x03, 0x0A, 0x0B, 0x0C });
    // The identifier of the common name and the tag of a UTF-8 string. The issuer precedes the
    // subject in the DER, so the first match lies in the issuer's name.
    auto const common_name = bytes_of({ 0x06, 0x03, 0x55, 0x04, 0x03, 0x0C });

    // The signature's bit string follows the outer algorithm: its tag, length, unused bits.
    std::string signature_unused_bits = ec;
    // Searched from the back to reach the outer algorithm. The signature is shorter than 128
    // bytes, so its length takes one byte and the unused-bits count is at + 2; 8 is one above the
    // highest count allowed.
    signature_unused_bits[ec.rfind(ecdsa_sha256) + ecdsa_sha256.size() + 2] = 0x08;
    // The extensions' explicit tag comes four bytes before their only extension.
    std::string extensions_mistagged = ec;
    // The pattern starts at the identifier, after the extension's own two-byte header. Going back
    // over that, the list's header and the explicit tag's header makes 2 + 2 + 2 = 6 bytes, which
    // lands on the tag A3.
    extensions_mistagged[ec.find(basic_constraints) - 6] = static_cast<char>(0xA4);
    // Length byte 0x80 means that the content runs up to two zero bytes. substr(4) drops the
    // original tag and its three length bytes.
    std::string indefinite = bytes_of({ 0x30, 0x80 }) + ec.substr(4) + bytes_of({ 0x00, 0x00 });
    // Three length bytes, the first of them zero, state the same length as before. substr(2) keeps
    // the two original length bytes.
    std::string long_form_length = bytes_of({ 0x30, 0x83, 0x00 }) + ec.substr(2);

    struct Case {
        char const* name;
        std::string der;
        bool taken;
    };
    // Cases that change signed bytes and are still taken show that neither path verifies the
    // signature. For the key, the bit string's tag and its unused-bits count are judged but not
    // the content: 3 unused bits pass, 8 do not. The byte inserted at 8 + signed_length goes right
    // behind the signed part's content, past both headers, and both lengths grow by one so that
    // the extra byte is the one thing wrong.
    Case const cases[] = {
        { "an EC certificate", ec, true },
        { "an RSA certificate", rsa, true },
        { "nothing", "", false },
        { "one byte", ec.substr(0, 1), false },
        { "cut one byte short", ec.substr(0, ec.size() - 1), false },
        { "cut in the middle", ec.substr(0, ec.size() / 2), false },
        { "a byte after it", ec + bytes_of({ 0x00 }), false },
        { "a second certificate after it", ec + ec, false },
        { "the outer tag a set", bytes_of({ 0x31 }) + ec.substr(1), false },
        { "the outer tag a context tag", bytes_of({ 0xA0 }) + ec.substr(1), false },
        { "the outer length past the end", with_length_at(ec, 0, ec_length + 1), false },
        { "the outer length short of the signature", with_length_at(ec, 0, ec_length - 1), false },
        { "a byte inside, after the signature", with_length_at(ec, 0, ec_length + 1) + bytes_of({ 0x00 }), false },
        { "a byte inside the signed part, after the extensions",
            with_length_at(with_length_at(ec, 0, ec_length + 1), 4, signed_length + 1).insert(8 + signed_length, 1, 0),
            false },
        { "the outer length of indefinite form", indefinite, true },
        { "the outer length in a needless long form", long_form_length, true },
        { "a serial number longer than its structure", replaced(ec, serial, bytes_of({ 0x02, 0x7F, 0x0A, 0x0B, 0x0C })),
            false },
        { "a serial number with a needless leading zero",
            replaced(ec, serial, bytes_of({ 0x02, 0x03, 0x00, 0x0B, 0x0C })), false },
        { "a negative serial number", replaced(ec, serial, bytes_of({ 0x02, 0x03, 0x8A, 0x0B, 0x0C })), true },
        { "a name's value under a sequence's tag",
            replaced(ec, common_name, bytes_of({ 0x06, 0x03, 0x55, 0x04, 0x03, 0x30 })), true },
        { "a name's value under a boolean's tag",
            replaced(ec, common_name, bytes_of({ 0x06, 0x03, 0x55, 0x04, 0x03, 0x01 })), false },
        { "an unknown key algorithm",
            replaced(ec, ec_key_algorithm, bytes_of({ 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x7F })), true },
        { "an unknown curve", replaced(ec, p256, bytes_of({ 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x7F })), true },
        { "a key point of no known form", replaced(ec, ec_key_bits, bytes_of({ 0x03, 0x42, 0x00, 0x05 })), true },
        { "a key bit string with unused bits", replaced(ec, ec_key_bits, bytes_of({ 0x03, 0x42, 0x03, 0x04 })), true },
        { "a key bit string with more than 7 unused bits",
            replaced(ec, ec_key_bits, bytes_of({ 0x03, 0x42, 0x08, 0x04 })), false },
        { "a key under an octet string's tag", replaced(ec, ec_key_bits, bytes_of({ 0x04, 0x42, 0x00, 0x04 })), false },
        { "an RSA key whose inner sequence is broken",
            replaced(rsa, rsa_key_bits, bytes_of({ 0x03, 0x82, 0x01, 0x0F, 0x00, 0x31, 0x82, 0x01, 0x0A })), true },
        { "an RSA key with parameters of the wrong type",
            replaced(rsa, rsa_key_algorithm,
                bytes_of({ 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01, 0x04, 0x00 })),
            true },
        { "an extension's value that is no basic constraints",
            replaced(ec, basic_constraints,
                bytes_of({ 0x06, 0x03, 0x55, 0x1D, 0x13, 0x01, 0x01, 0xFF, 0x04, 0x05, 0x30, 0x03, 0x01, 0x02, 0xFF })),
            true },
        { "an unknown extension",
            replaced(ec, basic_constraints,
                bytes_of({ 0x06, 0x03, 0x55, 0x1D, 0x7F, 0x01, 0x01, 0xFF, 0x04, 0x05, 0x30, 0x03, 0x01, 0x01, 0xFF })),
            true },
        { "an extension's critical flag of the wrong length",
            replaced(ec, basic_constraints,
                bytes_of({ 0x06, 0x03, 0x55, 0x1D, 0x13, 0x01, 0x02, 0xFF, 0x04, 0x05, 0x30, 0x03, 0x01, 0x01, 0xFF })),
            false },
        { "an extension's value under a bit string's tag",
            replaced(ec, basic_constraints,
                bytes_of({ 0x06, 0x03, 0x55, 0x1D, 0x13, 0x01, 0x01, 0xFF, 0x03, 0x05, 0x30, 0x03, 0x01, 0x01, 0xFF })),
            false },
        { "the extensions under the wrong context tag", extensions_mistagged, false },
        { "an unknown signature algorithm",
            replaced(ec, ecdsa_sha256,
                bytes_of({ 0x30, 0x0A, 0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x7F }), Occurrence::Last),
            true },
        { "the signed part naming another signature algorithm",
            replaced(
                ec, ecdsa_sha256, bytes_of({ 0x30, 0x0A, 0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x03 })),
            true },
        { "a signature bit string with more than 7 unused bits", signature_unused_bits, false },
    };
    for (auto const& c : cases)
        expect_same_outcome(c.name, c.der, c.taken);
}

// Real roots, of every key type and age the system ships: each must pass the check,
// with the same DER for the clients, exactly as it decodes.
TEST(CertificateCheck, every_root_of_the_system_bundles_passes_as_it_decodes)
{
    using x509_check_cases::expect_same_outcome;
    // The usual places on Debian-like and Red Hat-like systems; a path that does not open is
    // passed over.
    char const* const bundles[] = {
        "/etc/ssl/certs/ca-certificates.crt",
        "/etc/pki/tls/certs/ca-bundle.crt",
    };
    size_t examined = 0;
    for (char const* path : bundles) {
        std::ifstream file(path, std::ios::binary);
        if (!file)
            continue;
        std::stringstream text;
        text << file.rdbuf();
        for (auto const& block : x509::scan_pem(text.str())) {
            // Bundles may hold blocks with other labels, and a block whose body did not decode has
            // no bytes to check.
            if (block.label != "CERTIFICATE" || !block.data)
                continue;
            // The number counts certificates from 0 across both bundles and does not restart with
            // the second path.
            expect_same_outcome(std::string(path) + " #" + std::to_string(examined), *block.data, true);
            ++examined;
        }
    }
    // Reported as skipped, because a pass would hide that nothing was compared.
    if (examined == 0)
        GTEST_SKIP() << "no system trust bundle (ca-certificates) on this machine";
}
