/*
 * Collects manifests, grants and scopes into the tables of the access check. The manifests are
 * built before the global scopes, which are resolved from them, and the first table that fails
 * ends the build.
 */
#include "app/capabilities.h"

namespace zephrin::app {

ErrorOr<shell::AclTables> build_access_tables(shell::Platform platform)
{
    shell::AclTables tables;
    tables.manifests = build_manifest_table();
    tables.allowed = TRY(build_allowed_commands());
    // Nothing is denied: every key not granted is refused anyway.
    tables.denied = {};
    tables.command_scopes = build_command_scopes();
    tables.global_scopes = TRY(build_global_scopes(tables.manifests, platform));
    return tables;
}

ErrorOr<std::shared_ptr<shell::AccessControl const>> build_access_control()
{
    auto tables = TRY(build_access_tables());
    return TRY(shell::Acl::create(std::move(tables)));
}

} // namespace zephrin::app
