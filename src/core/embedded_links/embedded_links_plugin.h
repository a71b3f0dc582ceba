#pragma once

#include "shell/plugin.h"

namespace zephrin::embedded_links {

// "embedded-links": no commands; it has the shell inject the frame script into every
// frame of every web view, so embedded pages hand their links to the host page.
class EmbeddedLinksPlugin final : public shell::Plugin {
public:
    std::string_view name() const override { return "embedded-links"; }
    std::vector<std::string> initialization_scripts() const override;
};

} // namespace zephrin::embedded_links
