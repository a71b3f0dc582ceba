#pragma once

#include "base/async/runtime.h"
#include "shell/plugin.h"

#include <memory>
#include <optional>

namespace zephrin::shell {
class Notifier;
}

namespace zephrin::notification {

struct NotificationRecords;

// The "notification" plug-in over the shell's notifier (org.freedesktop.Notifications
// on the desktop, a record in the harness). Permission is granted whenever the
// notifier is available: the desktop has no per-program permission to ask for.
// Notifications are shown at once; nothing is scheduled, so nothing is ever pending.
// Channels and action types are kept for the interface to read back; the desktop has
// no use for them.
//
// Every command's arguments are read where the call arrives; its work then runs as a
// task of the plug-in's sequence, which owns its records, and answers from there. A
// command that asks the notification server (the permission questions, notify, show,
// batch, cancel, remove_active) is a coroutine that awaits each answer back on that
// sequence and answers the page then: no thread is held while the server thinks, and a
// server that never answers costs only the notifier's own time-out.
class NotificationPlugin final : public shell::Plugin {
public:
    // Uses the application's notifier, or `notifier` where one is given (tests); that one
    // outlives the application.
    explicit NotificationPlugin(shell::Notifier* notifier = nullptr);
    ~NotificationPlugin() override;

    std::string_view name() const override { return "notification"; }
    void setup(shell::App&) override;
    shell::CommandSet const& commands() const override { return m_commands; }

private:
    shell::CommandSet m_commands;
    shell::Notifier* m_notifier = nullptr;
    // Set once by setup().
    std::optional<Sequence> m_sequence;
    std::shared_ptr<NotificationRecords> m_records;
};

} // namespace zephrin::notification
