#pragma once

#include "base/error.h"
#include "base/json/json.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zephrin::shell {

// The platforms a permission can be limited to.
enum class Platform {
    Linux,
    Windows,
    MacOS,
    Android,
    Ios,
};

// The platform this build runs on.
inline constexpr Platform TARGET_PLATFORM = Platform::Linux;

// One named permission of a plug-in: commands it allows or denies and the scope
// entries it adds to the plug-in's global scope.
struct Permission {
    std::string identifier {};
    std::optional<std::string> description {};
    std::vector<std::string> allowed_commands {};
    std::vector<std::string> denied_commands {};
    std::optional<std::vector<Json>> allowed_scope {};
    std::optional<std::vector<Json>> denied_scope {};
    // Absent: every platform.
    std::optional<std::vector<Platform>> platforms {};
    std::optional<uint64_t> version {};
};

// A bundle of permissions and sets. A member is a bare identifier of the same manifest
// or "<manifest>:<identifier>" of another ("core:path:default").
struct PermissionSet {
    std::string identifier;
    std::string description;
    std::vector<std::string> members;
};

// The catalogue of one plug-in's (or core command group's) permissions.
struct PermissionManifest {
    std::optional<PermissionSet> default_set;
    std::map<std::string, Permission, std::less<>> permissions;
    std::map<std::string, PermissionSet, std::less<>> permission_sets;
    std::optional<Json> global_scope_schema;
};

// Manifest name ("core:window", "fs", ...) -> manifest, in byte order.
using ManifestTable = std::map<std::string, PermissionManifest, std::less<>>;

// What granting one permission, set or default set comes to: commands in the order
// they were first granted (each once), scope entries in order and not de-duplicated.
struct ResolvedPermission {
    std::vector<std::string> allowed_commands;
    std::vector<std::string> denied_commands;
    std::vector<Json> allowed_scope;
    std::vector<Json> denied_scope;
};

// Expands `identifier` of manifest `manifest` for `platform`: "default" names the
// default set, anything else a permission or a set; a qualified member names another
// manifest. Fails on a name that the table does not hold or on a cycle of sets.
[[nodiscard]] ErrorOr<ResolvedPermission> resolve_permission(
    ManifestTable const&, std::string_view manifest, std::string_view identifier, Platform = TARGET_PLATFORM);

// The permission identifier of the allow/deny rule: "allow-" or "deny-" and the command
// with every "_" written as "-".
std::string allow_identifier(std::string_view command);
std::string deny_identifier(std::string_view command);

// Adds the two permissions of the allow/deny rule for every command to `manifest`.
void add_command_permissions(PermissionManifest& manifest, std::vector<std::string_view> const& commands);

} // namespace zephrin::shell
