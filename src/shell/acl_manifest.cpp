/*
 * Flattens a permission, set or default set into plain lists of commands and scope entries, and
 * makes the allow and deny permissions of commands. resolve_permission starts a recursive walk of
 * the manifest table at depth 0; set members lead the walk back into the table, and the
 * permissions it reaches append to one shared result. A failure anywhere ends the whole walk, and
 * the partly filled result is dropped with it.
 */
#include "shell/acl_manifest.h"

#include <algorithm>
#include <fmt/format.h>

namespace zephrin::shell {

namespace {

    // Deep enough for every real catalogue; deeper nesting can only be a cycle.
    constexpr int MAX_SET_DEPTH = 32;

    void add_unique(std::vector<std::string>& list, std::string const& command)
    {
        if (std::find(list.begin(), list.end(), command) == list.end())
            list.push_back(command);
    }

    ErrorOr<void> expand(ManifestTable const& table, std::string_view manifest_name, std::string_view identifier,
        Platform platform, ResolvedPermission& result, int depth)
    {
        // The walk starts at 0, so depths 0 to 32 pass and depth 33 fails. This check is what ends
        // the recursion when set "a" lists "b" and "b" lists "a".
        if (depth > MAX_SET_DEPTH)
            return make_error(
                fmt::format("permission set `{}:{}` nests too deeply (a cycle?)", manifest_name, identifier));
        auto manifest = table.find(manifest_name);
        if (manifest == table.end())
            return make_error(fmt::format("unknown permission manifest `{}`", manifest_name));

        auto expand_set = [&](PermissionSet const& set) -> ErrorOr<void> {
            for (auto const& member : set.members) {
                std::string_view text = member;
                // The last colon splits, since manifest names hold colons themselves:
                // "core:path:default" gives manifest "core:path" and identifier "default". A
                // member without a colon stays in the manifest of its set.
                size_t colon = text.rfind(':');
                if (colon == std::string_view::npos)
                    TRY(expand(table, manifest_name, text, platform, result, depth + 1));
                else
                    TRY(expand(table, text.substr(0, colon), text.substr(colon + 1), platform, result, depth + 1));
            }
            return {};
        };

        if (identifier == "default") {
            if (!manifest->second.default_set)
                return make_error(fmt::format("permission manifest `{}` has no default set", manifest_name));
            return expand_set(*manifest->second.default_set);
        }
        // Permissions are looked up before sets, so a permission hides a set of the same name;
        // "default" was taken above and reaches neither map.
        if (auto permission = manifest->second.permissions.find(identifier);
            permission != manifest->second.permissions.end()) {
            Permission const& p = permission->second;
            // A permission for other platforms is a success that adds nothing, so one set can list
            // members for several platforms. A list that is present but empty fits no platform.
            if (p.platforms && std::find(p.platforms->begin(), p.platforms->end(), platform) == p.platforms->end())
                return {};
            for (auto const& command : p.allowed_commands)
                add_unique(result.allowed_commands, command);
            for (auto const& command : p.denied_commands)
                add_unique(result.denied_commands, command);
            if (p.allowed_scope)
                result.allowed_scope.insert(
                    result.allowed_scope.end(), p.allowed_scope->begin(), p.allowed_scope->end());
            if (p.denied_scope)
                result.denied_scope.insert(result.denied_scope.end(), p.denied_scope->begin(), p.denied_scope->end());
            return {};
        }
        if (auto set = manifest->second.permission_sets.find(identifier); set != manifest->second.permission_sets.end())
            return expand_set(set->second);
        return make_error(fmt::format("unknown permission `{}:{}`", manifest_name, identifier));
    }

    std::string kebab(std::string_view prefix, std::string_view command)
    {
        std::string identifier(prefix);
        // With the prefix "allow-", "read_file" becomes "allow-read-file".
        for (char c : command)
            identifier.push_back(c == '_' ? '-' : c);
        return identifier;
    }

} // namespace

ErrorOr<ResolvedPermission> resolve_permission(
    ManifestTable const& table, std::string_view manifest, std::string_view identifier, Platform platform)
{
    ResolvedPermission result;
    TRY(expand(table, manifest, identifier, platform, result, 0));
    return result;
}

std::string allow_identifier(std::string_view command) { return kebab("allow-", command); }

std::string deny_identifier(std::string_view command) { return kebab("deny-", command); }

void add_command_permissions(PermissionManifest& manifest, std::vector<std::string_view> const& commands)
{
    for (auto command : commands) {
        Permission allow { .identifier = allow_identifier(command), .allowed_commands = { std::string(command) } };
        Permission deny { .identifier = deny_identifier(command), .denied_commands = { std::string(command) } };
        // emplace keeps an entry that is already there, so a permission defined earlier under this
        // identifier stays as it is. The key is copied before the value is moved, because a pair
        // builds its first member first.
        manifest.permissions.emplace(allow.identifier, std::move(allow));
        manifest.permissions.emplace(deny.identifier, std::move(deny));
    }
}

} // namespace zephrin::shell
