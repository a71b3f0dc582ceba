#pragma once

#include "base/json.h"
#include "shell/plugin.h"

#include <map>
#include <memory>
#include <mutex>

namespace zephrin::notification {

// The "notification" plug-in over the shell's notifier (org.freedesktop.Notifications
// on the desktop, a record in the harness). Permission is granted whenever the
// notifier is available: the desktop has no per-program permission to ask for.
// Notifications are shown at once; nothing is scheduled, so nothing is ever pending.
// Channels and action types are kept for the interface to read back; the desktop has
// no use for them.
class NotificationPlugin final : public shell::Plugin {
public:
    std::string_view name() const override { return "notification"; }
    bool invoke(std::string_view command, shell::InvokeCall&) override;

private:
    struct State {
        std::mutex mutex;
        // The interface's id -> the notifier's id and what was shown.
        std::map<int64_t, std::pair<uint32_t, Json>> active;
        std::map<std::string, Json> channels;
        Json action_types = Json::array();
        int64_t next_id = 1;
        uint64_t next_listener = 1;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

} // namespace zephrin::notification
