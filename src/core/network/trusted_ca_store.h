#pragma once

#include "base/error.h"
#include "base/files/paths.h"
#include "base/json/json.h"
#include "base/json/json_record.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace zephrin::network {

// The store of user-imported root certificates: the installed bundle
// "trusted-ca-bundle.pem" in the CLI configuration folder, shared with the assistant's
// command-line tools, and its metadata "trusted-ca.json" in the application data
// folder. Its state is those files; nothing is kept in memory and no lock is taken:
// every file is replaced whole by a rename. The store never changes the process
// environment; the bundle in use is chosen at start-up.

inline constexpr std::string_view TRUSTED_CA_BUNDLE_FILE_NAME = "trusted-ca-bundle.pem";
inline constexpr std::string_view TRUSTED_CA_METADATA_FILE_NAME = "trusted-ca.json";

struct TrustedCaMetadata {
    std::string source_file_name;
    uint64_t certificate_count { 0 };
    std::string sha256;
    // RFC 3339 in UTC with the offset written "+00:00".
    std::string imported_at;

    static constexpr auto json_record()
    {
        return json::record("TrustedCaMetadata", json::Absent::Null,
            json::field("sourceFileName", &TrustedCaMetadata::source_file_name),
            json::field("certificateCount", &TrustedCaMetadata::certificate_count),
            json::field("sha256", &TrustedCaMetadata::sha256),
            json::field("importedAt", &TrustedCaMetadata::imported_at));
    }
};

struct TrustedCaStatus {
    bool installed { false };
    bool valid { true };
    bool active { false };
    bool restart_required { false };
    std::optional<std::string> path;
    std::optional<std::string> source_file_name;
    uint64_t certificate_count { 0 };
    std::optional<std::string> sha256;
    std::optional<std::string> imported_at;
    std::optional<std::string> validation_error;
    std::optional<std::string> chain_warning;

    static constexpr auto json_record()
    {
        return json::record("TrustedCaStatus", json::Absent::Null,
            json::field("installed", &TrustedCaStatus::installed), json::field("valid", &TrustedCaStatus::valid),
            json::field("active", &TrustedCaStatus::active),
            json::field("restartRequired", &TrustedCaStatus::restart_required),
            json::field("path", &TrustedCaStatus::path),
            json::field("sourceFileName", &TrustedCaStatus::source_file_name),
            json::field("certificateCount", &TrustedCaStatus::certificate_count),
            json::field("sha256", &TrustedCaStatus::sha256), json::field("importedAt", &TrustedCaStatus::imported_at),
            json::field("validationError", &TrustedCaStatus::validation_error),
            json::field("chainWarning", &TrustedCaStatus::chain_warning));
    }
};

// Replaces the file whole through the one writer's temporary file beside it, so a
// reader sees the old content or the new one. The error texts are the store's.
[[nodiscard]] ErrorOr<void> write_file_atomically(std::filesystem::path const& target, std::string_view bytes);

// Re-validates the installed bundle and tells whether this process uses it.
[[nodiscard]] ErrorOr<TrustedCaStatus> trusted_ca_status(
    std::filesystem::path const& app_data_dir, std::filesystem::path const& bundle_path);

// Deletes the installed bundle, the legacy bundle and the metadata, in path order and
// each once; a missing file is passed over. Stops at the first other failure.
[[nodiscard]] ErrorOr<void> remove_trusted_ca_files(
    std::filesystem::path const& app_data_dir, std::filesystem::path const& bundle_path);

// The strict reading of "trusted-ca.json": the object form (each known key exactly
// once, other keys skipped) or the array form of four values.
[[nodiscard]] ErrorOr<TrustedCaMetadata> read_trusted_ca_metadata(std::string_view bytes);

// JSON indented by two spaces, keys in their fixed order, no final line break.
[[nodiscard]] ErrorOr<std::string> serialize_trusted_ca_metadata(TrustedCaMetadata const&);

// Compact JSON, all eleven keys in their fixed order; absent texts as null.
std::string serialize_trusted_ca_status(TrustedCaStatus const&);

// The folder shared with the assistant's command-line tools: ~/.veltrix/agent. Creates nothing.
[[nodiscard]] ErrorOr<std::filesystem::path> cli_config_dir();
// cli_config_dir() joined with "trusted-ca-bundle.pem". Creates nothing.
[[nodiscard]] ErrorOr<std::filesystem::path> cli_trusted_ca_bundle_path();
// The bundle that earlier versions kept directly in the application data folder.
std::optional<std::filesystem::path> legacy_trusted_ca_bundle_path(paths::AppFolders const&);

// The application data folder; the error is the resolver's text. Creates nothing.
[[nodiscard]] ErrorOr<std::filesystem::path> app_data_dir(paths::AppFolders const&);

// A path as text for people and JSON: invalid UTF-8 becomes U+FFFD.
std::string display_path(std::filesystem::path const&);

// Whether a path exists, following links; fails only on errors other than absence.
[[nodiscard]] ErrorOr<bool> path_exists(std::filesystem::path const&);

// The store's files are certificate bundles and their records: far below this.
inline constexpr size_t TRUSTED_CA_FILE_READ_LIMIT = 16 * 1024 * 1024;

// Reads a whole regular file through the capped reader: a FIFO or a device fails at
// once, a file over the limit fails whole (EFBIG) instead of being cut. The error is
// the system's text ("... (os error N)").
[[nodiscard]] ErrorOr<std::string> read_whole_file(
    std::filesystem::path const&, size_t limit = TRUSTED_CA_FILE_READ_LIMIT);

} // namespace zephrin::network
