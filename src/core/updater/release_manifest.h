#pragma once

#include "base/error.h"
#include "base/json/json.h"
#include "core/updater/semver.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The release manifest that an update server publishes ("latest.json" and the rollback
// manifests), read as the updater reads it. Pure functions, any thread.
namespace zephrin::updater {

// A date and time with its offset from UTC, as RFC 3339 writes it.
struct OffsetDateTime {
    int year = 1970;
    unsigned month = 1;
    unsigned day = 1;
    unsigned hour = 0;
    unsigned minute = 0;
    unsigned second = 0;
    uint32_t nanosecond = 0;
    // Seconds east of UTC.
    int offset_seconds = 0;

    bool operator==(OffsetDateTime const&) const = default;
};

// "2025-01-02T09:05:00Z", "2025-01-02t09:05:00.25+02:00": fails with a short reason.
[[nodiscard]] ErrorOr<OffsetDateTime> parse_rfc3339(std::string_view);

// The date text of the interface: "2025-01-02 9:05:00.0 +00:00:00" (hour without a
// leading zero, the fraction without trailing zeros but at least one digit, the offset
// with seconds).
std::string date_text(OffsetDateTime const&);

// Where one platform's package is and its minisign signature.
struct PlatformEntry {
    std::string url;
    std::string signature;
};

struct ReleaseManifest {
    SemVer version;
    // The version as the manifest writes it, leading "v"s removed.
    std::string version_text;
    std::optional<std::string> notes;
    std::optional<OffsetDateTime> pub_date;
    // Platform key -> entry; absent when the manifest offers one package for all.
    std::optional<std::map<std::string, PlatformEntry>> platforms;
    // The one package for all platforms (only read without `platforms`).
    std::optional<std::string> url;
    std::optional<std::string> signature;
    // The manifest as received.
    Json raw;
};

// Largest manifest the updater reads; a longer body is not a manifest.
inline constexpr size_t MAX_MANIFEST_SIZE = 1024 * 1024;

// Reads a manifest. `version` (or `name`) is required; `pub_date`, when it is a text,
// must be RFC 3339 ("invalid value for `pub_date`: ..."); without `platforms` the
// top-level `url` and `signature` must be there; a member given twice fails.
[[nodiscard]] ErrorOr<ReleaseManifest> parse_release_manifest(std::string_view text);

// The platform keys looked up in order: "<target>-<arch>-<kind>" when an installer kind
// is recorded, then "<target>-<arch>".
std::vector<std::string> platform_keys(
    std::string_view target, std::string_view arch, std::optional<std::string_view> installer_kind);

// The entry for this machine: the first of `keys` present in `platforms`, or the
// top-level pair without `platforms`. Fails with kind NotFound when there is none.
[[nodiscard]] ErrorOr<PlatformEntry> select_platform(ReleaseManifest const&, std::vector<std::string> const& keys);

} // namespace zephrin::updater
