#pragma once

#include "base/error.h"
#include "base/json/json.h"
#include "core/updater/semver.h"
#include "records/desktop.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Release channels: the manifest URLs of a channel made from the endpoint templates of
// the updater settings, the once-a-minute cache-busting query, the rule that decides
// which announced release a channel offers, and the names of rollback manifests. Pure
// functions, any thread.
namespace zephrin::updater {

inline constexpr std::string_view LATEST_MANIFEST = "latest.json";
inline constexpr std::string_view HISTORY_MANIFEST = "versions.json";

// The manifest URLs of `channel` for `manifest` ("latest.json", "versions.json" or
// "rollback/<version>.json"), one per template of the settings' "endpoints", in order.
// "{{target}}", "{{arch}}" and "{{current_version}}" are replaced as plain text
// everywhere in a template ("macos" is written "darwin"; "arm" "armv7", "x86" "i686");
// nightly puts the whole path under "/nightly"; the fragment goes. The first bad
// template fails the whole call with the text the interface shows.
[[nodiscard]] ErrorOr<std::vector<std::string>> channel_updater_endpoints(Json const& settings, std::string_view target,
    std::string_view arch, std::string_view current_version, records::ReleaseChannel, std::string_view manifest);

// Adds "fresh=<whole minutes since 1970>" to the query of each URL, for "latest.json"
// and "versions.json" only; a time before 1970 counts as 0.
void add_manifest_fresh_query(std::vector<std::string>& urls, std::string_view manifest, int64_t seconds_since_epoch);

// Whether `channel` offers `announced` to a program running `current`: a strictly newer
// release, or on the stable channel also a release without pre-release part to a
// running pre-release.
bool channel_offers(records::ReleaseChannel, SemVer const& current, SemVer const& announced);

// "rollback/<version>.json", or "Invalid rollback version" unless the version is made
// of ASCII letters, digits, ".", "+" and "-" only and is neither empty, "." nor "..".
[[nodiscard]] ErrorOr<std::string> rollback_manifest_path(std::string_view version);

} // namespace zephrin::updater
