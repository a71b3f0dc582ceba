#include "app/startup.h"

#include "app/app_identity.h"
#include "app/setup.h"
#include "bridge/bridge_commands.h"
#include "bridge/command_table.h"
#include "bridge/dispatcher.h"
#include "bridge/managed_state.h"
#include "core/capture_stubs/capture_stub_commands.h"
#include "core/suite_session/suite_session.h"
#include "records/record_kinds.h"
#include "shell/app.h"

#include <cstdio>

namespace zephrin::app {

bridge::Dispatcher& dispatcher()
{
    // Lives as long as the process: tasks of the runtime may still hold it at exit.
    static bridge::Dispatcher* instance = [] {
        auto* made = new bridge::Dispatcher(bridge::command_table());
        bridge::bind_bridge_commands(*made);
        made->set_state_check(bridge::managed_state_present);
        made->set_record_lookup(records::record_check);
        suite_session::bind_suite_session_commands(*made);
        capture_stubs::bind_capture_stubs_commands(*made);
        return made;
    }();
    return *instance;
}

int run_app(shell::Context context, std::string_view edition, std::unique_ptr<shell::Backend> backend)
{
    init_app_identity(context.config, edition);
    if (auto result = set_app_user_model_id(context.config.identifier); !result) {
        std::fprintf(stderr, "%s\n", result.error().message.c_str());
        std::fflush(stderr);
    }

    shell::Builder builder;
    builder.setup(setup_app);
    builder.invoke_handler([](shell::InvokeCall& call) { return dispatcher().invoke(call); });

    auto app = builder.build(std::move(context), std::move(backend));
    if (!app) {
        std::fprintf(stderr, "error while building the application: %s\n", app.error().message.c_str());
        return 1;
    }
    bridge::add_command_table_control(**app, dispatcher());
    return (*app)->run({});
}

} // namespace zephrin::app
