#pragma once

#include "shell/plugin.h"

#include <map>
#include <memory>
#include <mutex>

namespace zephrin::oauth {

class LoopbackListener;

// The "oauth" plug-in: sign-in through a loopback redirect. `start` listens on
// 127.0.0.1 and answers with the port; the first request that arrives there is the
// identity provider's redirect, whose full URL reaches the pages as the event
// "oauth://url". `cancel` stops a listener that is still waiting.
class OAuthPlugin final : public shell::Plugin {
public:
    OAuthPlugin();
    ~OAuthPlugin() override;

    std::string_view name() const override { return "oauth"; }
    shell::CommandSet const& commands() const override { return m_commands; }

private:
    shell::CommandResult start(shell::Arguments&);
    shell::CommandResult cancel(shell::Arguments&);

    shell::CommandSet m_commands;

    std::shared_ptr<std::mutex> m_mutex;
    std::shared_ptr<std::map<uint16_t, std::shared_ptr<LoopbackListener>>> m_listeners;
};

} // namespace zephrin::oauth
