#pragma once

#include "shell/plugin.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace zephrin::deep_link {

// The "deep-link" plug-in: `get_current` answers the deep link that opened the program
// most recently, as a list of one URL, or null when there was none. That is the link
// of a later start handed over as the event "deep-link" when there was one, else the
// link the program was started with.
class DeepLinkPlugin final : public shell::Plugin {
public:
    // The link the program was started with; the start-up keeps it.
    using InitialLink = std::function<std::optional<std::string>(shell::App&)>;

    explicit DeepLinkPlugin(InitialLink);

    std::string_view name() const override { return "deep-link"; }
    void setup(shell::App&) override;
    shell::CommandSet const& commands() const override { return m_commands; }

private:
    struct Latest {
        std::mutex mutex;
        std::optional<std::string> url;
    };
    shell::CommandSet m_commands;
    InitialLink m_initial;
    std::shared_ptr<Latest> m_latest = std::make_shared<Latest>();
};

} // namespace zephrin::deep_link
