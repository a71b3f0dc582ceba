#pragma once

#include "shell/plugin.h"

namespace zephrin::opener {

// The "opener" plug-in: hands URLs and folders to the desktop's handlers (xdg-open).
//   open_url {url, with?}           the URL must pass the opener's scope, else
//                                   "Not allowed to open url <url>"; `with` names a
//                                   desktop application registered for the URL's kind
//                                   ("firefox.desktop" or "firefox"), which the desktop
//                                   launches; any other text, a program's path too, is
//                                   refused: "Not allowed to open url <url> with <with>:
//                                   not an application this desktop knows for
//                                   x-scheme-handler/<scheme>";
//   reveal_item_in_dir {path|paths} opens the folder that holds an existing item.
// On the headless backend nothing is started; the harness lists what would have
// opened ("opened_urls", and "launched_applications" for `with`).
class OpenerPlugin final : public shell::Plugin {
public:
    OpenerPlugin();
    std::string_view name() const override { return "opener"; }
    shell::CommandSet const& commands() const override { return m_commands; }
    // Sends a click on a link that leaves the program's pages (another origin, or a
    // new tab) to open_url instead of navigating the web view.
    std::vector<std::string> initialization_scripts() const override;

private:
    shell::CommandSet m_commands;
};

} // namespace zephrin::opener
