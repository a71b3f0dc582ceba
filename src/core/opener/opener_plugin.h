#pragma once

#include "shell/plugin.h"

namespace zephrin::opener {

// The "opener" plug-in: hands URLs and folders to the desktop's handlers (xdg-open).
//   open_url {url, with?}           the URL must pass the opener's scope, else
//                                   "Not allowed to open url <url>";
//   reveal_item_in_dir {path|paths} opens the folder that holds an existing item.
// On the headless backend nothing is started; the harness lists what would have
// opened ("opened_urls").
class OpenerPlugin final : public shell::Plugin {
public:
    std::string_view name() const override { return "opener"; }
    bool invoke(std::string_view command, shell::InvokeCall&) override;
    // Sends a click on a link that leaves the program's pages (another origin, or a
    // new tab) to open_url instead of navigating the web view.
    std::vector<std::string> initialization_scripts() const override;
};

} // namespace zephrin::opener
