#include "app/setup.h"

#include "app/app_identity.h"
#include "shell/app.h"

namespace zephrin::app {

ErrorOr<void> setup_app(shell::App& app)
{
    // The main window: made hidden from its definition, shown when the interface
    // reports that it is ready.
    std::optional<shell::Window> main = app.window("main");
    if (!main) {
        shell::WindowDefinition const* definition = app.config().find_window("main");
        if (!definition)
            return make_error("Main window not found");
        main = TRY(app.create_window(*definition));
    }
    TRY(main->set_title(identity_display_name(PLATFORM_WORD)));
    TRY(main->hide());
    TRY(main->set_decorations(false));
    main->listen("frontend-ready", [window = *main](Json const&) mutable { (void)window.show(); });
    return {};
}

} // namespace zephrin::app
