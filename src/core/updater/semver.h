#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zephrin::updater {

// A semantic version (major.minor.patch, an optional pre-release part after "-" and
// optional build metadata after "+"), as Semantic Versioning 2.0.0 writes it: numbers
// without leading zeros, identifiers of ASCII letters, digits and "-". A value.
struct SemVer {
    uint64_t major = 0;
    uint64_t minor = 0;
    uint64_t patch = 0;
    // Without the "-" and "+"; empty when absent.
    std::string pre;
    std::string build;

    static std::optional<SemVer> parse(std::string_view);
    std::string to_string() const;
    bool is_prerelease() const { return !pre.empty(); }
};

// Precedence alone: numbers, then the pre-release part (none ranks above any); build
// metadata is ignored.
std::strong_ordering compare_precedence(SemVer const&, SemVer const&);

// Precedence, and where that is equal the build metadata (none ranks below any), so
// two versions compare equal only when they are written alike.
std::strong_ordering operator<=>(SemVer const&, SemVer const&);
bool operator==(SemVer const&, SemVer const&);

} // namespace zephrin::updater
