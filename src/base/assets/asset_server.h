#pragma once

#include "base/assets/asset_table.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zephrin {

// One answer of an origin the program serves itself: the embedded interface, or a local
// file a page may read.
struct AssetResponse {
    uint16_t status = 200;
    // In the order they were added.
    std::vector<std::pair<std::string, std::string>> headers;
    // The bytes, whatever they encode.
    std::string body;

    // The first header of that name, compared without regard to ASCII case.
    std::optional<std::string_view> header(std::string_view name) const;
};

// The table key a request path names: one trailing "/" removed, percent escapes
// decoded (invalid UTF-8 becomes U+FFFD), the empty path taken as "index.html",
// components split on "/" or "\" and joined under a leading "/". Empty components
// are dropped; "." and ".." stay as they are, since the key only selects a table entry.
std::string asset_key_for_request_path(std::string_view request_path);

// The media type of a served file, by the extension of its key.
std::string_view mime_type_for_path(std::string_view path);

// The configured policy with the hash sources added: "script-src" gains "'self'" when
// it lacks it and then every script source (a policy without one gets one), an
// existing "style-src" every style source; a directive on the exemption list is left
// exactly as configured. Directives keep their order and are joined by "; ".
std::string policy_with_hash_sources(
    std::string_view configured_policy, std::span<std::string const> exemptions, std::span<HashSource const> sources);

// Serves a request path of the application's own origin from the table: the key itself,
// then the key with ".html", then with "/index.html", then "/index.html". A page (a
// key ending in ".html") carries the policy with the table's script hash list and the
// page's own inline-script hashes. The file is decoded anew for every request.
// The answer is 200 with "Content-Type", then "Content-Security-Policy" for a page, or
// 404 without headers or body when neither the path nor any fallback is in the table.
// `request_path` is the path of the request's URL, without query or fragment.
// Pure: safe from any thread.
AssetResponse serve_asset(InterfaceAssetTable const& table, std::string_view configured_policy,
    std::span<std::string const> exemptions, std::string_view request_path);

} // namespace zephrin
