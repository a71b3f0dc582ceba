#pragma once

#include "shell/plugin.h"

#include <string>

namespace zephrin::stub_plugins {

// A plug-in whose subsystem is not part of this build yet ("global-shortcut",
// "updater"): it holds its place in the registration and rejects each of its commands
// with "<command> is not available in this build".
class UnavailablePlugin final : public shell::Plugin {
public:
    explicit UnavailablePlugin(std::string name)
        : m_name(std::move(name))
    {
    }

    std::string_view name() const override { return m_name; }
    bool invoke(std::string_view command, shell::InvokeCall&) override;

private:
    std::string m_name;
};

} // namespace zephrin::stub_plugins
