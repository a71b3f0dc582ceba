#pragma once

#include "base/error.h"
#include "base/files/paths.h"
#include "base/json/json.h"

#include <expected>
#include <string>

namespace zephrin::network {

// The bodies of the trusted-certificate commands. Each blocks on file work, so the
// bridge runs it off the UI thread; the answer is the JSON result or the text that
// rejects the call.

// `get_trusted_ca_status`, no arguments: the store's status object.
ErrorOr<OrderedJson> get_trusted_ca_status(paths::AppFolders const&);

// `remove_trusted_ca`, no arguments: null after deleting the bundle, the legacy bundle
// and the metadata.
ErrorOr<OrderedJson> remove_trusted_ca(paths::AppFolders const&);

// `import_trusted_ca`, argument `sourcePath` (text): the store's status after the import.
ErrorOr<OrderedJson> import_trusted_ca_command(paths::AppFolders const&, std::string const& source_path);

} // namespace zephrin::network

namespace zephrin::shell {
class CommandSet;
}

namespace zephrin::network {

// Binds `get_trusted_ca_status`, `remove_trusted_ca` and `import_trusted_ca`.
void bind_trusted_ca_commands(shell::CommandSet&);

} // namespace zephrin::network
