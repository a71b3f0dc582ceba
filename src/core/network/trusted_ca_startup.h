#pragma once

#include "base/files/paths.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zephrin::network {

// The bundle files the platform itself keeps, tried after the program's own. Tests
// replace them so that the machine's bundles do not take part.
struct PlatformCaBundles {
    // Tried only inside a Flatpak sandbox (FLATPAK_ID set, even empty): the host's bundles.
    std::vector<std::filesystem::path> flatpak_host;
    // Tried always, after SSL_CERT_FILE.
    std::vector<std::filesystem::path> system;

    static PlatformCaBundles defaults();
};

// A candidate bundle larger than this is refused before it is read: 512 certificates,
// each with its text form beside it, fit with room to spare, and probes that run at once
// never hold more than this of a bundle each.
inline constexpr size_t CA_BUNDLE_CANDIDATE_MAX_BYTES = 4 * 1024 * 1024;

// The bundles to try, in order, each path once: the shared bundle, the legacy bundle,
// VELTRIX_CA_BUNDLE, the Flatpak host's bundles, SSL_CERT_FILE, the system's bundles.
std::vector<std::filesystem::path> trusted_ca_candidate_paths(
    paths::AppFolders const&, PlatformCaBundles const& = PlatformCaBundles::defaults());

// What start-up chose; the same facts as its report line.
struct NativeHttpTls {
    std::optional<std::filesystem::path> ca_bundle;
    size_t ca_certificates { 0 };
    // The certificates of the chosen bundle as PEM, added to the system roots of every
    // HTTP client; empty when no bundle was chosen.
    std::string extra_roots_pem;
    // Refused files, only kept when no bundle was chosen.
    std::vector<std::string> errors;
};

// Runs once at start-up, on the main thread, before any HTTP client, plug-in or window
// exists: migrates the legacy bundle to the shared location, takes the first usable
// bundle, sets SSL_CERT_FILE to it (or removes the variable when none is usable) for the
// child programs, hands its certificates to the HTTP client layer as extra roots beside
// the system's, and writes one report line to standard error. Never fails.
// The same as use_native_http_tls(find_native_http_tls(native_http_tls_search(...))).
NativeHttpTls configure_native_http_tls(
    paths::AppFolders const&, PlatformCaBundles const& = PlatformCaBundles::defaults());

// configure_native_http_tls in three steps, so that its slow part (reading and decoding
// every certificate of the bundle) runs on another thread while the display opens.

// What the walk needs from the environment, read when this is made: on the main thread
// before another thread starts, since nothing guards the environment against the
// toolkit's own changes.
struct NativeHttpTlsSearch {
    std::vector<std::filesystem::path> candidates;
    // Where a start records the bundle it decoded (its digest and certificate count),
    // so that a later start given the same bytes need not decode them again; empty for
    // none.
    std::filesystem::path checked_record;
    std::optional<std::filesystem::path> legacy_bundle;
    std::optional<std::filesystem::path> shared_bundle;
    bool ssl_cert_file_inherited { false };
};

NativeHttpTlsSearch native_http_tls_search(
    paths::AppFolders const&, PlatformCaBundles const& = PlatformCaBundles::defaults());

// What the walk chose, with the report lines still to be written.
struct NativeHttpTlsFound {
    NativeHttpTls tls;
    bool ssl_cert_file_inherited { false };
    std::vector<std::string> report;
};

// Any thread, once, before any HTTP client exists: migrates the legacy bundle, walks the
// candidates and hands the chosen certificates (or none) to the HTTP client layer. Reads
// no environment variable, changes none and writes nothing to standard error.
NativeHttpTlsFound find_native_http_tls(NativeHttpTlsSearch const&);

// Main thread, before any child program starts: sets or removes SSL_CERT_FILE and writes
// the report lines.
NativeHttpTls use_native_http_tls(NativeHttpTlsFound);

// Once the first window is up, on a thread that may block on the disk: records the
// bundle the search checked for the next start, and decodes the extra roots that the
// search handed over undecoded (checked without their keys, or taken on an earlier
// start's record), so the first request does not wait for it.
void finish_native_http_tls_start();

// The first usable bundle for a client built on demand (the appliance health probe).
// Reads the candidates again on every call; only the parse of the last readable bundle
// is kept, by its bytes, so a changed file is read as it now is.
struct TrustedCaLoad {
    std::optional<std::string> ca_bundle_path;
    size_t ca_certificates { 0 };
    // One text per candidate that exists but was refused, in candidate order.
    std::vector<std::string> ca_bundle_errors;
    // The chosen certificates as PEM, in file order, to add as extra trusted roots to
    // the client (the system's roots stay trusted); empty when none was usable.
    std::string root_certificates_pem;
};

TrustedCaLoad load_trusted_ca_certificates(
    paths::AppFolders const&, PlatformCaBundles const& = PlatformCaBundles::defaults());

} // namespace zephrin::network
