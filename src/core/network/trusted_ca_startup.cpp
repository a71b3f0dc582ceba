#include "core/network/trusted_ca_startup.h"

#include "base/console.h"
#include "base/files/atomic_file.h"
#include "base/files/file_read.h"
#include "base/http/http_client.h"
#include "base/process/environment.h"
#include "base/process/process.h"
#include "base/x509/x509.h"
#include "core/network/trusted_ca_bundle.h"
#include "core/network/trusted_ca_store.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <mutex>
#include <openssl/crypto.h>
#include <optional>
#include <sys/stat.h>

namespace zephrin::network {

namespace fs = std::filesystem;

namespace {

    constexpr std::string_view PRIVATE_KEY_MARKER = "PRIVATE KEY-----";
    // A record is three short lines.
    constexpr uint64_t CHECKED_RECORD_LIMIT = 4096;

    // What the last search decoded and has still to record, written by
    // finish_native_http_tls_start() once nothing waits for the disk.
    std::mutex s_unrecorded_check_lock;
    std::optional<std::pair<fs::path, std::string>> s_unrecorded_check;

    // The record of a bundle whose bytes have that SHA-256 and whose certificates all
    // decoded, `certificates` of them, with this build's OpenSSL (another version could
    // read the same bytes otherwise).
    std::string checked_record_text(std::string_view digest, size_t certificates)
    {
        return fmt::format("{}\n{}\n{}\n", OpenSSL_version(OPENSSL_VERSION), digest, certificates);
    }

    // The number of certificates the record gives for a bundle with that digest; nothing
    // when there is no record, or it is of other bytes or another OpenSSL, or not one of
    // ours.
    std::optional<size_t> checked_certificate_count(fs::path const& record, std::string_view digest)
    {
        if (record.empty())
            return std::nullopt;
        auto text = read_file_at_most(record, CHECKED_RECORD_LIMIT);
        if (!text)
            return std::nullopt;
        std::string expected_start = fmt::format("{}\n{}\n", OpenSSL_version(OPENSSL_VERSION), digest);
        if (!text->starts_with(expected_start) || !text->ends_with('\n'))
            return std::nullopt;
        std::string_view count(*text);
        count.remove_prefix(expected_start.size());
        count.remove_suffix(1);
        if (count.empty() || count.size() > 4)
            return std::nullopt;
        size_t value = 0;
        for (char c : count) {
            if (c < '0' || c > '9')
                return std::nullopt;
            value = value * 10 + static_cast<size_t>(c - '0');
        }
        if (value == 0 || value > CA_BUNDLE_MAX_CERTIFICATES)
            return std::nullopt;
        return value;
    }

    // The certificates of a bundle as check_pem_certificates() would give them, for bytes
    // that an earlier start decoded whole: each block's DER as it is.
    std::string pem_of_blocks(std::string_view bytes)
    {
        std::string pem;
        for (auto const& block : x509::scan_pem(bytes)) {
            if (block.label == "CERTIFICATE" && block.data)
                pem += x509::der_to_pem(*block.data);
        }
        return pem;
    }

    std::optional<std::string> non_empty_env(char const* name)
    {
        auto value = process::environment_variable(name);
        if (!value || value->empty())
            return std::nullopt;
        return value;
    }

    bool is_regular_file_followed(fs::path const& path)
    {
        struct stat info { };
        return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
    }

    // Copies the bundle that earlier versions kept in the application data folder to the
    // shared location, where the assistant's tools find it too. Nothing when there is
    // nothing to do; the error text otherwise.
    ErrorOr<void> migrate_legacy_bundle(
        fs::path const& legacy_path, fs::path const& shared_path, std::vector<std::string>& report)
    {
        if (is_regular_file_followed(shared_path) || !is_regular_file_followed(legacy_path))
            return {};
        auto bytes = read_whole_file(legacy_path, CA_BUNDLE_CANDIDATE_MAX_BYTES);
        if (!bytes)
            return make_error(bytes.error().with_context(display_path(legacy_path) + ": "));
        TRY(parse_pem_certificates(*bytes));
        // The shared folder is read by other programs: a private key kept by mistake
        // beside the certificates must not be copied there.
        if (bytes->find(PRIVATE_KEY_MARKER) != std::string::npos)
            return make_error("Il file contiene una chiave privata. Seleziona solo certificati CA pubblici.");

        auto folder = shared_path.parent_path();
        if (folder.empty())
            return make_error("Percorso del bundle CA dell’assistente non valido");
        std::error_code error;
        fs::create_directories(folder, error);
        if (error)
            return make_error(Error::from_errno("Impossibile creare la cartella CA dell’assistente", error.value()));
        // The text carries only the system's words, not the shared writer's path.
        if (auto written = zephrin::write_file_atomically(shared_path, *bytes, { .mode = 0644 }); !written)
            return make_error(written.error().with_message(
                "Impossibile migrare la CA per l’assistente: " + os_error_text(written.error().os_error)));

        report.push_back(fmt::format(
            "trusted_ca migrated legacy_path={} shared_path={}", display_path(legacy_path), display_path(shared_path)));
        return {};
    }

} // namespace

PlatformCaBundles PlatformCaBundles::defaults()
{
    return {
        .flatpak_host = {
            "/run/host/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
            "/run/host/etc/pki/tls/certs/ca-bundle.crt",
            "/run/host/etc/ssl/certs/ca-certificates.crt",
        },
        .system = {
            "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
            "/etc/pki/tls/certs/ca-bundle.crt",
            "/etc/ssl/certs/ca-certificates.crt",
        },
    };
}

std::vector<fs::path> trusted_ca_candidate_paths(paths::AppFolders const& folders, PlatformCaBundles const& platform)
{
    std::vector<fs::path> candidates;
    auto add = [&](fs::path path) {
        for (auto const& known : candidates) {
            if (known == path)
                return;
        }
        candidates.push_back(std::move(path));
    };
    if (auto shared = cli_trusted_ca_bundle_path())
        add(*shared);
    if (auto legacy = legacy_trusted_ca_bundle_path(folders))
        add(*legacy);
    if (auto named = non_empty_env("VELTRIX_CA_BUNDLE"))
        add(*named);
    if (process::environment_variable("FLATPAK_ID")) {
        for (auto const& path : platform.flatpak_host)
            add(path);
    }
    if (auto inherited = non_empty_env("SSL_CERT_FILE"))
        add(*inherited);
    for (auto const& path : platform.system)
        add(path);
    return candidates;
}

NativeHttpTlsSearch native_http_tls_search(paths::AppFolders const& folders, PlatformCaBundles const& platform)
{
    NativeHttpTlsSearch search;
    search.ssl_cert_file_inherited = process::environment_variable("SSL_CERT_FILE").has_value();
    search.candidates = trusted_ca_candidate_paths(folders, platform);
    search.checked_record = folders.cache() / "checked-ca-bundle";
    search.legacy_bundle = legacy_trusted_ca_bundle_path(folders);
    if (auto shared = cli_trusted_ca_bundle_path())
        search.shared_bundle = std::move(*shared);
    return search;
}

NativeHttpTlsFound find_native_http_tls(NativeHttpTlsSearch const& search)
{
    NativeHttpTlsFound found { .tls = {}, .ssl_cert_file_inherited = search.ssl_cert_file_inherited, .report = {} };
    NativeHttpTls& result = found.tls;

    if (search.legacy_bundle && search.shared_bundle) {
        if (auto migrated = migrate_legacy_bundle(*search.legacy_bundle, *search.shared_bundle, found.report);
            !migrated)
            result.errors.push_back("migrazione CA dell’assistente: " + migrated.error().message);
    }

    for (auto const& candidate : search.candidates) {
        if (!is_regular_file_followed(candidate))
            continue;
        auto bytes = read_whole_file(candidate, CA_BUNDLE_CANDIDATE_MAX_BYTES);
        if (!bytes) {
            result.errors.push_back(fmt::format("{}: {}", display_path(candidate), bytes.error().message));
            continue;
        }
        // Checking every certificate is most of this search's time, and the start-up
        // waits for it: bytes that decoded whole at an earlier start are taken on that
        // start's word, and the HTTP clients decode them when first needed.
        std::string digest = x509::sha256_hex(*bytes);
        if (auto known = checked_certificate_count(search.checked_record, digest)) {
            result.ca_bundle = candidate;
            result.ca_certificates = *known;
            result.extra_roots_pem = pem_of_blocks(*bytes);
            result.errors.clear();
            http::set_extra_root_certificates(result.extra_roots_pem, http::RootsDecoding::OnFirstUse);
            found.report.push_back(fmt::format("native_http tls configured ca_bundle={} ca_certificates={}",
                display_path(candidate), result.ca_certificates));
            return found;
        }
        // Whether every certificate decodes is found without building their public
        // keys, which is most of what decoding them costs: the start-up waits for this
        // answer, not for the keys.
        auto checked = check_pem_certificates(*bytes);
        if (!checked) {
            result.errors.push_back(fmt::format("{}: {}", display_path(candidate), checked.error().message));
            continue;
        }
        result.ca_bundle = candidate;
        result.ca_certificates = checked->count;
        result.extra_roots_pem = std::move(checked->pem);
        result.errors.clear();
        // Added to the system's roots in every client, never in their place, so public
        // sites keep verifying beside the organisation's own. The clients decode them
        // when first needed, or once the start has nothing left to wait for.
        http::set_extra_root_certificates(result.extra_roots_pem, http::RootsDecoding::OnFirstUse);
        if (!search.checked_record.empty()) {
            std::lock_guard lock(s_unrecorded_check_lock);
            s_unrecorded_check.emplace(search.checked_record, checked_record_text(digest, checked->count));
        }
        found.report.push_back(fmt::format("native_http tls configured ca_bundle={} ca_certificates={}",
            display_path(candidate), result.ca_certificates));
        return found;
    }

    http::set_extra_root_certificates({});
    found.report.push_back(fmt::format("native_http tls using platform defaults ca_bundle=none ca_bundle_errors={}",
        result.errors.empty() ? std::string("none") : fmt::format("{}", fmt::join(result.errors, " | "))));
    return found;
}

NativeHttpTls use_native_http_tls(NativeHttpTlsFound found)
{
    if (found.tls.ca_bundle || found.ssl_cert_file_inherited) {
        std::optional<std::string> bundle;
        if (found.tls.ca_bundle)
            bundle = found.tls.ca_bundle->string();
        process::EnvironmentChange const change[] { { "SSL_CERT_FILE", std::move(bundle) } };
        // A path holding a NUL cannot come out of the search, which checked the file.
        MUST(process::change_environment(change));
    }
    for (auto const& line : found.report)
        log::print_line(stderr, line);
    return std::move(found.tls);
}

NativeHttpTls configure_native_http_tls(paths::AppFolders const& folders, PlatformCaBundles const& platform)
{
    return use_native_http_tls(find_native_http_tls(native_http_tls_search(folders, platform)));
}

void finish_native_http_tls_start()
{
    std::optional<std::pair<fs::path, std::string>> record;
    {
        std::lock_guard lock(s_unrecorded_check_lock);
        record.swap(s_unrecorded_check);
    }
    if (record) {
        std::error_code error;
        fs::create_directories(record->first.parent_path(), error);
        // Without the record the next start decodes the bundle once more, nothing worse.
        (void)zephrin::write_file_atomically(record->first, record->second);
    }
    http::decode_extra_root_certificates();
}

namespace {

    struct ReadableBundle {
        size_t certificates { 0 };
        std::string pem;
    };

    // The certificates of a bundle's bytes, or what refused them. The outcomes of the
    // last two contents are kept by their bytes: a probe reads the bundles on every
    // call, and parsing the system's hundred and more roots again each time is CPU that
    // twenty probes in a row take from every other command on a small machine. Two,
    // because the walk may pass a refused bundle before the one it takes.
    ErrorOr<ReadableBundle> readable_bundle(std::string const& bytes)
    {
        using Outcome = ErrorOr<ReadableBundle>;
        static std::mutex s_lock;
        // The most recent last.
        static std::vector<std::pair<std::string, Outcome>> s_recent;
        constexpr size_t KEPT = 2;
        // Held through the parse, so probes that read the same new bundle at once parse
        // it once: the others wait the few milliseconds it takes.
        std::lock_guard lock(s_lock);
        auto found
            = std::find_if(s_recent.begin(), s_recent.end(), [&](auto const& entry) { return entry.first == bytes; });
        if (found != s_recent.end())
            return found->second;
        Outcome outcome = [&]() -> Outcome {
            // Only the count and the text are wanted, so the certificates are checked
            // rather than decoded with their keys.
            if (auto pem = check_pem_certificates(bytes))
                return ReadableBundle { pem->count, std::move(pem->pem) };
            else if (auto der = x509::check_certificate_der(bytes))
                return ReadableBundle { 1, x509::der_to_pem(*der) };
            else
                return std::unexpected(std::move(pem.error()));
        }();
        if (s_recent.size() == KEPT)
            s_recent.erase(s_recent.begin());
        s_recent.emplace_back(bytes, outcome);
        return outcome;
    }

} // namespace

TrustedCaLoad load_trusted_ca_certificates(paths::AppFolders const& folders, PlatformCaBundles const& platform)
{
    TrustedCaLoad load;
    for (auto const& candidate : trusted_ca_candidate_paths(folders, platform)) {
        if (!is_regular_file_followed(candidate))
            continue;
        auto bytes = read_whole_file(candidate, CA_BUNDLE_CANDIDATE_MAX_BYTES);
        if (!bytes) {
            load.ca_bundle_errors.push_back(
                fmt::format("{}: lettura non riuscita ({})", display_path(candidate), bytes.error().message));
            continue;
        }
        auto bundle = readable_bundle(*bytes);
        if (!bundle) {
            load.ca_bundle_errors.push_back(fmt::format("{}: {}", display_path(candidate), bundle.error().message));
            continue;
        }
        load.ca_bundle_path = display_path(candidate);
        load.ca_certificates = bundle->certificates;
        load.root_certificates_pem = std::move(bundle->pem);
        break;
    }
    return load;
}

} // namespace zephrin::network
