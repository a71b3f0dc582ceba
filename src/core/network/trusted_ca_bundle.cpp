/*
 * Decides whether bytes are an acceptable certificate bundle and works out what is stored about
 * them. parse_ca_bundle() rules out input by size and by private key, reads the rest as PEM or
 * else as one DER certificate, then derives the fingerprint and the warning from the final text.
 * parse_pem_certificates() and check_pem_certificates() share one walk over the blocks, so their
 * limits and error texts agree. The chain check reads the accepted text again, and its problems
 * become a warning, not a refusal.
 */
#include "core/network/trusted_ca_bundle.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <set>

namespace zephrin::network {

namespace {

    constexpr std::string_view UTF8_BYTE_ORDER_MARK = "\xEF\xBB\xBF";
    // The end of every PEM private-key label line, whatever the key type.
    constexpr std::string_view PRIVATE_KEY_MARKER = "PRIVATE KEY-----";

    // Hands the DER of each "CERTIFICATE" block to `take`, which refuses a block with
    // its decoder's error; the refusals and their texts are the bundle's.
    template<typename Take> ErrorOr<size_t> walk_pem_certificates(std::string_view bytes, Take take)
    {
        // Counted before any is decoded: a bundle of thousands costs seconds of parsing,
        // only to be refused for its count.
        if (x509::count_pem_blocks(bytes, "CERTIFICATE") > CA_BUNDLE_MAX_CERTIFICATES)
            return make_error(
                fmt::format("Il bundle contiene troppi certificati (massimo {})", CA_BUNDLE_MAX_CERTIFICATES));
        size_t count = 0;
        for (auto& block : x509::scan_pem(bytes)) {
            if (block.label != "CERTIFICATE")
                continue;
            // One block whose content cannot be read refuses the whole bundle; blocks with other
            // labels were already passed over above.
            if (!block.data)
                return make_error("Bundle PEM non valido: builder error: invalid certificate encoding");
            if (auto taken = take(*block.data); !taken)
                return make_error(taken.error().with_context("Bundle PEM non valido: builder error: "));
            ++count;
        }
        // Zero is an error, so a returned count lies between 1 and CA_BUNDLE_MAX_CERTIFICATES.
        if (count == 0)
            return make_error("Il file non contiene certificati X.509");
        return count;
    }

} // namespace

ErrorOr<std::vector<x509::Certificate>> parse_pem_certificates(std::string_view bytes)
{
    std::vector<x509::Certificate> certificates;
    // The inner TRY leaves only the lambda: the decoder's error goes to the walk, which puts its
    // prefix before it, and the outer TRY then returns the result.
    TRY(walk_pem_certificates(bytes, [&](std::string_view der) -> ErrorOr<void> {
        certificates.push_back(TRY(x509::Certificate::from_der(der)));
        return {};
    }));
    return certificates;
}

ErrorOr<CheckedPemCertificates> check_pem_certificates(std::string_view bytes)
{
    CheckedPemCertificates checked;
    checked.count = TRY(walk_pem_certificates(bytes, [&](std::string_view der) -> ErrorOr<void> {
        // Each block is encoded anew, so text between the blocks does not reach `pem`.
        checked.pem += x509::der_to_pem(TRY(x509::check_certificate_der(der)));
        return {};
    }));
    return checked;
}

ErrorOr<ParsedCaBundle> parse_ca_bundle(std::string_view bytes)
{
    if (bytes.empty())
        return make_error("Il file selezionato è vuoto");
    // A file of exactly 2,097,152 bytes still passes.
    if (bytes.size() > CA_BUNDLE_MAX_BYTES)
        return make_error("Il bundle CA supera il limite di 2 MB");
    // The mark counts towards the size limit above but is in neither the stored text nor its
    // fingerprint.
    if (bytes.starts_with(UTF8_BYTE_ORDER_MARK))
        bytes.remove_prefix(UTF8_BYTE_ORDER_MARK.size());

    // An ASCII marker survives lossy UTF-8 decoding unchanged, so the raw bytes can be searched.
    if (bytes.find(PRIVATE_KEY_MARKER) != std::string_view::npos)
        return make_error("Il file contiene una chiave privata. Seleziona solo certificati CA pubblici.");

    ParsedCaBundle parsed;
    if (auto certificates = parse_pem_certificates(bytes)) {
        // The text is kept as it came, including anything written around the blocks.
        parsed.bundle_text = std::string(bytes);
        parsed.certificate_count = certificates->size();
    } else {
        // A binary certificate is taken as well; when it is not one, the PEM reading's
        // text explains the failure better than the DER decoder's.
        auto der = x509::Certificate::from_der(bytes);
        if (!der)
            return std::unexpected(std::move(certificates).error());
        // Stored as PEM, since the chain check below finds certificates only in PEM blocks.
        parsed.bundle_text = der->pem();
        parsed.certificate_count = 1;
    }
    // Must come before the hash, which covers the exact bytes to store.
    if (!parsed.bundle_text.ends_with('\n'))
        parsed.bundle_text.push_back('\n');
    parsed.sha256 = x509::sha256_fingerprint(parsed.bundle_text);
    parsed.chain_warning = chain_warning_text(find_chain_problems(parsed.bundle_text));
    return parsed;
}

std::vector<ChainProblem> find_chain_problems(std::string_view bundle_text)
{
    std::vector<x509::Certificate> certificates;
    size_t examined = 0;
    for (auto& block : x509::scan_pem(bundle_text)) {
        if (block.label != "CERTIFICATE")
            continue;
        // Unreadable blocks count too, as the increment comes before they are skipped. At the
        // 513th block `examined` is 512 and the loop ends.
        if (examined++ == CA_BUNDLE_MAX_CERTIFICATES)
            break;
        if (!block.data)
            continue;
        if (auto certificate = x509::Certificate::from_der(*block.data))
            certificates.push_back(std::move(*certificate));
    }

    // All CA names are gathered before any certificate is judged, so an intermediate may stand
    // before its root in the file.
    std::set<std::string> ca_subjects;
    for (auto const& certificate : certificates) {
        if (certificate.is_ca())
            ca_subjects.insert(certificate.subject_der());
    }

    std::vector<ChainProblem> problems;
    std::set<std::string> reported_subjects;
    for (auto const& certificate : certificates) {
        auto subject = certificate.subject_der();
        bool ca = certificate.is_ca();
        if (ca) {
            auto issuer = certificate.issuer_der();
            // Names are compared, not signatures. An issuer that is present is enough, even when
            // it has a problem itself: with A issued by B, and B by an absent C, only B is
            // reported.
            if (issuer == subject || ca_subjects.contains(issuer))
                continue;
        }
        // Two CAs with the same subject and different absent issuers give one problem, the first
        // in the file.
        if (!reported_subjects.insert(subject).second)
            continue;
        problems.push_back({ certificate.subject_display_name(), certificate.issuer_display_name(), !ca });
    }
    return problems;
}

std::vector<std::string> describe_chain_warnings(std::vector<ChainProblem> const& problems, size_t limit)
{
    std::vector<std::string> lines;
    for (size_t i = 0; i < problems.size() && i < limit; ++i) {
        auto const& problem = problems[i];
        if (problem.not_a_ca)
            lines.push_back(fmt::format(
                "«{}» è il certificato di un server, non una CA: non può fare da ancora.", problem.subject));
        else
            lines.push_back(
                fmt::format("«{}» è firmata da «{}», che non è presente nel file.", problem.subject, problem.issuer));
    }
    return lines;
}

std::optional<std::string> chain_warning_text(std::vector<ChainProblem> const& problems)
{
    if (problems.empty())
        return std::nullopt;
    auto lines = describe_chain_warnings(problems, CHAIN_PROBLEMS_WRITTEN_OUT);
    // Five problems give three lines and a fourth that counts the other 2.
    if (problems.size() > CHAIN_PROBLEMS_WRITTEN_OUT)
        lines.push_back(fmt::format(
            "Altri {} certificati hanno lo stesso problema.", problems.size() - CHAIN_PROBLEMS_WRITTEN_OUT));
    return fmt::format("{}", fmt::join(lines, "\n"));
}

} // namespace zephrin::network
