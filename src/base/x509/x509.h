#pragma once

#include "base/error.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct x509_st;

namespace zephrin::x509 {

// One encapsulated block of a PEM text (RFC 7468).
struct PemBlock {
    std::string label;
    // The decoded bytes; absent when the Base64 inside is broken or the end line is missing.
    std::optional<std::string> data;
};

// Finds the PEM blocks of a text in order. Text outside blocks is ignored; a block
// that cannot be decoded is still listed, without data, so each caller decides
// whether that is fatal. Line ends may be LF or CRLF, trailing white space on a line
// is ignored and white space inside the Base64 text is allowed.
std::vector<PemBlock> scan_pem(std::string_view text);

// How many of the blocks scan_pem would list carry the label, found without decoding
// any of them: a check of the count costs a pass over the text, not its parse.
size_t count_pem_blocks(std::string_view text, std::string_view label);

// A decoded X.509 certificate (OpenSSL). Move-only; owns its reference.
class Certificate {
public:
    // Decodes exactly one DER certificate; bytes after it are refused. The error text
    // is OpenSSL's description of the failure.
    [[nodiscard]] static ErrorOr<Certificate> from_der(std::string_view der);

    Certificate(Certificate&&) noexcept;
    Certificate& operator=(Certificate&&) noexcept;
    Certificate(Certificate const&) = delete;
    Certificate& operator=(Certificate const&) = delete;
    ~Certificate();

    std::string der() const;
    // One "CERTIFICATE" block, Base64 in lines of 64 characters, ending in a line feed.
    std::string pem() const;

    // The raw DER bytes of the names, for exact comparison.
    std::string subject_der() const;
    std::string issuer_der() const;

    // True only when the certificate carries exactly one basic-constraints extension
    // and that extension says cA is true.
    bool is_ca() const;

    // The names as a person reads them: the first common name when it is a plain
    // UTF-8 text, else the one-line distinguished name; white space collapsed and cut
    // to 120 characters.
    std::string subject_display_name() const;
    std::string issuer_display_name() const;

    // The OpenSSL object, still owned by this certificate.
    x509_st* native() const { return m_certificate; }

private:
    explicit Certificate(x509_st* certificate)
        : m_certificate(certificate)
    {
    }

    x509_st* m_certificate { nullptr };
};

// Whether Certificate::from_der() would take the bytes, found without building the
// certificate's public key, which is most of what decoding a certificate costs (OpenSSL
// builds a key decoder for each one): every other part of the certificate is read as
// strictly, the key's algorithm and bit string included. Only the key's own content is
// left unread, which never decides: from_der() takes a certificate whose key it cannot
// decode, without a key. The DER that der() of the decoded certificate would give, or
// from_der()'s error.
[[nodiscard]] ErrorOr<std::string> check_certificate_der(std::string_view der);

// DER bytes as one PEM block with 64-character lines; ends in a line feed.
std::string der_to_pem(std::string_view der, std::string_view label = "CERTIFICATE");

// SHA-256 of the bytes: 32 upper-case hexadecimal pairs joined by ":".
std::string sha256_fingerprint(std::string_view bytes);

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

} // namespace zephrin::x509
