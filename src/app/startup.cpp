#include "app/startup.h"

#include "app/airgap.h"
#include "app/app_identity.h"
#include "app/config.h"
#include "app/setup.h"
#include "app/shutdown.h"
#include "base/console.h"
#include "base/process/process.h"
#include "bridge/bridge_commands.h"
#include "bridge/command_table.h"
#include "bridge/managed_state.h"
#include "core/agent_host/agent_host_commands.h"
#include "core/bluetooth/ble_commands.h"
#include "core/call_detection/call_detector.h"
#include "core/capture_stubs/capture_stub_commands.h"
#include "core/cli_install/cli_install_commands.h"
#include "core/clipboard/clipboard_plugin.h"
#include "core/court_filing/court_filing_commands.h"
#include "core/deep_link/deep_link_plugin.h"
#include "core/dialog/dialog_plugin.h"
#include "core/discovery/discovery_commands.h"
#include "core/embedded_links/embedded_links_plugin.h"
#include "core/fs/fs_plugin.h"
#include "core/git_tools/git_commands.h"
#include "core/http_fetch/http_plugin.h"
#include "core/log_plugin/log_plugin.h"
#include "core/network/proxy_commands.h"
#include "core/network/proxy_environment.h"
#include "core/network/trusted_ca_commands.h"
#include "core/network/trusted_ca_startup.h"
#include "core/notification/notification_commands.h"
#include "core/notification/notification_plugin.h"
#include "core/oauth/oauth_plugin.h"
#include "core/opener/opener_plugin.h"
#include "core/pdf_export/pdf_export.h"
#include "core/process_flags/process_flags.h"
#include "core/recordings/recordings_commands.h"
#include "core/repo_map/repo_map_commands.h"
#include "core/shell_runner/shell_runner_commands.h"
#include "core/smart_card/smart_card_commands.h"
#include "core/sql/sql_plugin.h"
#include "core/ssh_servers/ssh_server_commands.h"
#include "core/suite_session/suite_session.h"
#include "core/tunnel/tunnel_commands.h"
#include "core/tunnel/tunnel_manager.h"
#include "core/updater/update_commands.h"
#include "core/updater/updater_plugin.h"
#include "core/upload/upload_commands.h"
#include "core/upload_plugin/upload_plugin.h"
#include "core/widgets/global_shortcut_plugin.h"
#include "core/widgets/widget_commands.h"
#include "core/window_commands/window_commands.h"
#include "core/window_state/window_state_plugin.h"
#include "records/record_kinds.h"
#include "shell/app.h"
#include "shell/command_set.h"
#include "shell/core_plugins/core_plugins.h"

#include <cstdio>
#include <cstdlib>
#include <openssl/crypto.h>

namespace zephrin::app {

namespace {

    // The updater is left out inside a Flatpak (which updates the program itself; the
    // variable counts as set even when empty) and in air-gap mode.
    bool updater_allowed() { return !process::environment_variable("FLATPAK_ID") && !airgap_enabled().load(); }

    // The shell's plug-ins and the program's own, in registration order. A plug-in that is
    // not part of this build yet has its place here and registers nothing.
    void register_plugins(shell::Builder& builder)
    {
        // 1. Deep links; the scheme comes from the configuration.
        builder.plugin(std::make_unique<deep_link::DeepLinkPlugin>([](shell::App& app) -> std::optional<std::string> {
            auto initial = app.state<InitialDeepLinkState>();
            return initial ? std::optional(initial->url) : std::nullopt;
        }));
        // 2. Opener, with its page script that sends clicked links to it.
        builder.plugin(std::make_unique<opener::OpenerPlugin>());
        // 3. "embedded-links": the frame script in every frame of every web view.
        builder.plugin(std::make_unique<embedded_links::EmbeddedLinksPlugin>());
        // 4. HTTP fetch.
        builder.plugin(std::make_unique<http_fetch::HttpPlugin>());
        // 5. "http-reload-cleanup".
        builder.plugin(std::make_unique<http_fetch::HttpReloadCleanupPlugin>());
        // 6. File upload.
        builder.plugin(std::make_unique<upload_plugin::UploadPlugin>());
        // 7. Dialogs.
        builder.plugin(std::make_unique<dialog_plugin::DialogPlugin>());
        // 8. File system.
        builder.plugin(std::make_unique<fs_plugin::FsPlugin>());
        // 9. Notifications.
        builder.plugin(std::make_unique<notification::NotificationPlugin>());
        // 10. Clipboard.
        builder.plugin(std::make_unique<clipboard_plugin::ClipboardPlugin>());
        // 11. SQL databases, no migrations.
        builder.plugin(std::make_unique<sql::SqlPlugin>());
        // 12. Logging: warnings and errors to standard output and to the pages ("log://log").
        builder.plugin(std::make_unique<log_plugin::LogPlugin>());
        // 13. Google sign-in.
        // 14. OAuth loopback sign-in.
        builder.plugin(std::make_unique<oauth::OAuthPlugin>());
        // 15. Updater, only outside Flatpak and air-gap mode.
        if (updater_allowed()) {
            builder.plugin(std::make_unique<updater::UpdaterPlugin>());
            updater_registered().store(true);
        }
        // 16. Global shortcuts, none at start; the widgets subsystem adds them.
        builder.plugin(std::make_unique<widgets::GlobalShortcutPlugin>());
        // 17. Window state: all six flags, the widget windows denied, ".window-state.json".
        builder.plugin(std::make_unique<window_state::WindowStatePlugin>());
    }

} // namespace

shell::CommandSet& dispatcher()
{
    // Lives as long as the process: tasks of the runtime may still hold it at exit.
    static shell::CommandSet* instance = [] {
        auto* made = new shell::CommandSet(bridge::command_table());
        bridge::bind_bridge_commands(*made);
        bridge::register_managed_state<tunnel::TunnelManager>(tunnel::TunnelManager::STATE_NAME);
        made->set_checks({ .records = records::record_check, .states = bridge::managed_state_present });
        suite_session::bind_suite_session_commands(*made);
        capture_stubs::bind_capture_stubs_commands(*made);
        bind_setup_commands(*made);
        bind_airgap_commands(*made);
        window_commands::bind_window_commands(*made);
        network::bind_trusted_ca_commands(*made);
        network::bind_proxy_commands(*made);
        pdf_export::bind_pdf_export_commands(*made);
        smart_card::bind_smart_card_commands(*made);
        court_filing::bind_court_filing_commands(*made);
        discovery::bind_discovery_commands(*made);
        bluetooth::bind_ble_commands(*made);
        updater::bind_update_commands(*made);
        recordings::bind_recordings_commands(*made);
        call_detection::bind_call_detection_commands(*made);
        upload::bind_upload_commands(*made);
        agent_host::bind_agent_host_commands(*made);
        git_tools::bind_git_commands(*made);
        shell_runner::bind_shell_runner_commands(*made);
        repo_map::bind_repo_map_commands(*made);
        cli_install::bind_cli_install_commands(*made);
        ssh_servers::bind_ssh_server_commands(*made);
        tunnel::bind_tunnel_commands(*made);
        widgets::bind_widget_commands(*made);
        notification::bind_notification_commands(*made);
        return made;
    }();
    return *instance;
}

EarlyStartup begin_early_startup()
{
    // 1. The TLS stack's configuration, before any client exists. Here, so that what it
    // reads from the environment (OPENSSL_CONF and the files it includes) is read before
    // another thread runs; the rest of its initialisation reads none of it and waits for
    // run_early_startup, off the thread that opens the display.
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    return EarlyStartup { .tls_search = network::native_http_tls_search(paths::AppFolders { std::string(IDENTIFIER) }),
        .tls_found = std::nullopt };
}

void run_early_startup(EarlyStartup& early)
{
    // The cryptography library's error texts, the rest of what the start initialised
    // before. The TLS library initialises itself when libcurl first opens it, from the
    // configuration begin_early_startup loaded.
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    early.tls_found = network::find_native_http_tls(early.tls_search);
}

int run_app(
    shell::Context context, EarlyStartup early, std::string_view edition, std::unique_ptr<shell::Backend> backend)
{
    // The trusted-certificate search was made for this identifier before the context existed.
    VERIFY(context.config.identifier == IDENTIFIER);

    // A descendant of a command that leaves its parent (setsid, a double fork) comes back
    // to this process instead of init, so a kill still reaches it and it is reaped here.
    if (auto subreaper = process::become_child_subreaper(); !subreaper) {
        log::print_line(stderr, subreaper.error().message);
    }
    // 2, 3. The product identity and the process's application identity.
    init_app_identity(context.config, edition);
    if (auto result = set_app_user_model_id(context.config.identifier); !result) {
        log::print_line(stderr, result.error().message);
    }

    // 4, 5. Trust store and proxy environment of the program's own HTTP clients, while
    // no other thread reads the environment.
    std::string const identifier = context.config.identifier;
    if (!early.tls_found)
        run_early_startup(early);
    network::use_native_http_tls(std::move(*early.tls_found));
    network::ProxyStartup proxy = network::configure_proxy_at_startup(identifier);

    // 6. The web views' browser arguments follow the stored proxy choice.
    if (proxy.browser_arguments) {
        for (auto& window : context.config.windows)
            window.additional_browser_args = *proxy.browser_arguments;
    }

    // 7. Air-gap mode decides below whether the updater is registered.
    load_airgap_flag(identifier);

    // 8 to 11.
    shell::Builder builder;
    // The shell's own command groups come with the shell, before its plug-ins.
    shell::core_plugins::add_core_plugins(builder);
    register_plugins(builder);
    builder.setup(setup_app);
    builder.invoke_handler([](shell::InvokeCall& call) { return dispatcher().invoke(call); });
    builder.on_window_event(hide_on_close);

    // 12. Build.
    auto built = builder.build(std::move(context), std::move(backend));
    if (!built) {
        log::print_line(stderr, "error while building the application: " + built.error().message);
        return 1;
    }
    // The application lives until the process ends: the cleanup task and detached
    // threads hold it, and the entry ends the process right after the loop.
    shell::App& app = *built->release();
    // From here on the system's requests to end run the ordered shutdown.
    end_on_signals(app);
    // A restart runs the program again in this same process, which inherits the earlier
    // run's children: those that ended are reaped now, the others as they end.
    process::reap_orphans(&app.runtime());

    // 13. Run.
    bridge::add_command_table_control(app, dispatcher());
    return app.run(on_run_event);
}

} // namespace zephrin::app
