#pragma once

#include "base/error.h"
#include "base/x509/x509.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zephrin::network {

// The checks that decide whether bytes are an acceptable bundle of trusted root
// certificates. They read and write no files and keep no state, so any thread may run
// them at any time.

inline constexpr size_t CA_BUNDLE_MAX_BYTES = 2'097'152;
inline constexpr size_t CA_BUNDLE_MAX_CERTIFICATES = 512;
inline constexpr size_t CHAIN_PROBLEMS_WRITTEN_OUT = 3;

struct ParsedCaBundle {
    // Exactly the bytes to store; always ends with a line feed.
    std::string bundle_text;
    size_t certificate_count { 0 };
    // SHA-256 of bundle_text as "AB:CD:..." (95 characters).
    std::string sha256;
    // Lines joined by a line feed; absent when every certificate can anchor trust.
    std::optional<std::string> chain_warning;
};

// One certificate that cannot anchor trust by itself.
struct ChainProblem {
    std::string subject;
    std::string issuer;
    // True for a certificate that is not a CA; false for a CA whose issuer is not in the bundle.
    bool not_a_ca { false };
};

// Checks a file's bytes as a bundle: size, private keys, PEM certificates or one DER
// certificate. The error is the text shown to the user.
[[nodiscard]] ErrorOr<ParsedCaBundle> parse_ca_bundle(std::string_view bytes);

// Every "CERTIFICATE" block of a PEM text, decoded, in file order; 1 to 512 of them.
[[nodiscard]] ErrorOr<std::vector<x509::Certificate>> parse_pem_certificates(std::string_view bytes);

// What parse_pem_certificates() would find in a PEM text, found without decoding the
// certificates' public keys (x509::check_certificate_der), at a fraction of its cost.
struct CheckedPemCertificates {
    size_t count { 0 };
    // The certificates as pem() of each decoded one would give them, in file order.
    std::string pem;
};
// The same refusals, with the same texts, as parse_pem_certificates().
[[nodiscard]] ErrorOr<CheckedPemCertificates> check_pem_certificates(std::string_view bytes);

// The certificates of the bundle text that cannot anchor trust, first one per subject.
std::vector<ChainProblem> find_chain_problems(std::string_view bundle_text);

// One line per problem, for the first `limit` problems.
std::vector<std::string> describe_chain_warnings(std::vector<ChainProblem> const& problems, size_t limit);

// The full warning: up to three lines and a summary of the rest; absent without problems.
std::optional<std::string> chain_warning_text(std::vector<ChainProblem> const& problems);

} // namespace zephrin::network
