#include "app/capabilities.h"

#include <stdexcept>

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

std::shared_ptr<shell::AccessControl const> build_access_control()
{
    auto tables = build_access_tables();
    if (!tables)
        throw std::runtime_error(tables.error().message);
    auto acl = shell::Acl::create(std::move(*tables));
    if (!acl)
        throw std::runtime_error(acl.error().message);
    return *acl;
}

} // namespace zephrin::app
