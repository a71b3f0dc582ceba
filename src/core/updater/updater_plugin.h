#pragma once

#include "shell/plugin.h"

namespace zephrin::updater {

// The "updater" plug-in of the shell: the interface's direct access to the updater.
//   check {headers?, timeout?, allowDowngrades?}  UpdateInfo of a newer release (any
//       other release with allowDowngrades), kept in the calling web view's resource
//       table under its rid, or null;
//   download {rid, onEvent?, headers?, timeout?}  the package of that update, kept in
//       the table; answers its rid. Progress goes to onEvent as DownloadEvents;
//   install {updateRid, bytesRid}  checks the package's signature, then installs it
//       (the program ends);
//   download_and_install {rid, onEvent?, headers?, timeout?}  both in one call.
// While air-gap mode is on every command is refused. Each command awaits its work on
// the runtime and answers from its end; no thread waits for the network meanwhile.
// Its set-up adds the harness's control "updater_settings".
class UpdaterPlugin final : public shell::Plugin {
public:
    UpdaterPlugin();
    std::string_view name() const override { return "updater"; }
    void setup(shell::App&) override;
    shell::CommandSet const& commands() const override { return m_commands; }

private:
    shell::CommandSet m_commands;
};

} // namespace zephrin::updater
