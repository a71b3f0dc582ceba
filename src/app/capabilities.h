#pragma once

#include "base/error.h"
#include "shell/acl.h"

#include <memory>

namespace zephrin::app {

// The permission manifests of the shell's core command groups and of its plug-ins,
// keyed by manifest name.
shell::ManifestTable build_manifest_table();

// The grants of every plug-in command key the interface may call; each grant's label
// patterns compiled. Fails when a pattern does not compile.
ErrorOr<shell::CommandTable> build_allowed_commands();

// The numbered scopes single grants refer to.
std::map<uint64_t, shell::Scope> build_command_scopes();

// The scopes of every command of a plug-in, as the manifests give them for `platform`.
ErrorOr<std::map<std::string, shell::Scope, std::less<>>> build_global_scopes(
    shell::ManifestTable const&, shell::Platform);

// All tables of the access check, for `platform`.
ErrorOr<shell::AclTables> build_access_tables(shell::Platform = shell::TARGET_PLATFORM);

// The grants that decide which window may call which plug-in command, with the
// scopes of those calls. Built once into the context; fails when the tables cannot be
// built, which ends the building of the context.
ErrorOr<std::shared_ptr<shell::AccessControl const>> build_access_control();

} // namespace zephrin::app
