#pragma once

#include "base/json.h"
#include "shell/app.h"
#include "shell/invoke.h"
#include "shell/serve.h"

#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace zephrin::webview_resources {

// What a plug-in command answers: its value, or the text the call is rejected with.
using CommandResult = std::expected<Json, std::string>;

// Kept until every plug-in answers through shell::settle itself.
inline void settle(shell::InvokeCall& call, CommandResult result)
{
    if (result)
        shell::settle(call, shell::CommandResult(std::move(*result)));
    else
        shell::settle(call, shell::CommandResult(make_error(std::move(result.error()))));
}

// Runs a command body that may block (files, network) on the runtime's blocking pool
// and answers the call with its result. The body gets the call, which it then owns.
inline void run_blocking(shell::InvokeCall& call, std::function<CommandResult(shell::InvokeCall&)> body)
{
    auto owned = std::make_shared<shell::InvokeCall>(std::move(call));
    shell::App& app = *owned->app;
    (void)app.runtime().spawn_blocking([owned, body = std::move(body)] {
        CommandResult result = [&]() -> CommandResult {
            try {
                return body(*owned);
            } catch (std::exception const& error) {
                return std::unexpected(std::string(error.what()));
            }
        }();
        settle(*owned, std::move(result));
    });
}

} // namespace zephrin::webview_resources
