#include "app/setup.h"

#include "app/app_identity.h"
#include "app/leftover_temporaries.h"
#include "app/process_arguments.h"
#include "base/async/clock.h"
#include "base/console.h"
#include "base/files/atomic_file.h"
#include "base/files/file_read.h"
#include "base/files/paths.h"
#include "base/process/process.h"
#include "core/cli_install/cli_installer.h"
#include "core/cli_install/release_self_test.h"
#include "core/network/trusted_ca_startup.h"
#include "core/process_flags/process_flags.h"
#include "core/tray/tray.h"
#include "core/tunnel/tunnel_manager.h"
#include "core/webview_handlers/webview_handlers.h"
#include "core/widgets/widget_commands.h"
#include "shell/app.h"
#include "shell/arguments.h"
#include "shell/command_set.h"
#include "shell/single_instance.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <functional>
#include <malloc.h>

namespace zephrin::app {

namespace {

    constexpr std::string_view SELF_TEST_OUTPUT_VARIABLE = "TAVO_RELEASE_INSTALL_SELF_TEST_OUTPUT";
    // In the local data folder: what the last successful registration of the deep-link
    // scheme wrote.
    constexpr std::string_view DEEP_LINK_STAMP_NAME = "deep-link-registration";
    // A stamp is a desktop entry and two lines; anything larger is not one of ours.
    constexpr uint64_t DEEP_LINK_STAMP_LIMIT = 64 * 1024;
    // The user's default applications: a few kilobytes at most in practice.
    constexpr uint64_t MIMEAPPS_LIMIT = 4 * 1024 * 1024;
    constexpr std::string_view DEFAULT_APPLICATIONS_GROUP = "[Default Applications]";

    using log::print_line;

    // A release test run: `CI` exactly "true" and the output variable set.
    std::optional<std::filesystem::path> self_test_output()
    {
        auto ci = process::environment_variable("CI");
        auto output = process::environment_variable(SELF_TEST_OUTPUT_VARIABLE.data());
        if (ci != "true" || !output)
            return std::nullopt;
        return std::filesystem::path(*output);
    }

    // The set-up ends before the assistant has answered; the run's end decides the exit,
    // and a failure reads and exits as a failed set-up does.
    ErrorOr<void> run_release_self_test(shell::App& app, std::filesystem::path const& output)
    {
        // The resources ship in the program's own folder.
        cli_install::release_install_self_test(app.runtime(), cli_install::InstallContext { paths::executable_dir() },
            cli_install::SELF_TEST_VERSION_LIMIT, app.ui_sequence(), [&app, output](ErrorOr<std::string> result) {
                auto written
                    = result ? write_file_atomically(output, *result) : ErrorOr<void>(std::unexpected(result.error()));
                if (!written) {
                    log::print_line(stderr, "Failed to setup app: " + written.error().message);
                    app.request_exit(shell::SETUP_FAILURE_EXIT_CODE);
                    return;
                }
                app.request_exit(0);
            });
        return {};
    }

    ErrorOr<shell::Window> make_main_window(shell::App& app)
    {
        if (auto existing = app.window("main"))
            return *existing;
        shell::WindowDefinition const* definition = app.config().find_window("main");
        if (!definition)
            return make_error("Main window not found");
        shell::Window window = TRY(app.create_window(*definition));
        webview_handlers::attach_webview_handlers(app, window.label());
        return window;
    }

    // Quotes a path for the Exec key of a desktop entry: the argument in double quotes
    // with its reserved characters escaped, then the escapes of a string value, then "%".
    std::string desktop_exec_argument(std::string_view argument)
    {
        std::string quoted = "\"";
        for (char c : argument) {
            if (c == '"' || c == '`' || c == '$' || c == '\\')
                quoted += '\\';
            quoted += c;
        }
        quoted += '"';
        std::string value;
        for (char c : quoted) {
            if (c == '\\')
                value += "\\\\";
            else if (c == '%')
                value += "%%";
            else
                value += c;
        }
        return value;
    }

    std::string desktop_file_name(std::string_view identifier)
    {
        return std::string(identifier) + "-url-handler.desktop";
    }

    // The stamp of the last registration; nothing when there is none that can be read.
    std::optional<std::string> read_stamp(std::filesystem::path const& path)
    {
        auto text = read_file_at_most(path, DEEP_LINK_STAMP_LIMIT);
        if (!text)
            return std::nullopt;
        return std::move(*text);
    }

    // A line of a desktop-entry style file without its line end and trailing blanks.
    std::string_view trimmed_line(std::string_view line)
    {
        while (
            !line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        return line;
    }

    // The key of a "key=value" line, blanks around it left out; nothing for other lines.
    std::optional<std::string_view> line_key(std::string_view line)
    {
        size_t equals = line.find('=');
        if (equals == std::string_view::npos)
            return std::nullopt;
        std::string_view key = trimmed_line(line.substr(0, equals));
        while (!key.empty() && (key.front() == ' ' || key.front() == '\t'))
            key.remove_prefix(1);
        return key;
    }

    // The user's mimeapps.list made to name `desktop_id` as the default of the scheme.
    ErrorOr<void> make_default_handler(std::string_view desktop_id, std::string_view scheme)
    {
        auto folder = paths::config_dir();
        auto path = folder / "mimeapps.list";
        std::string current;
        if (auto text = read_file_at_most(path, MIMEAPPS_LIMIT))
            current = std::move(*text);
        else if (text.error().os_error != ENOENT)
            return std::unexpected(std::move(text).error());
        std::string wanted = with_default_application(current, "x-scheme-handler/" + std::string(scheme), desktop_id);
        if (wanted == current)
            return {};
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        if (error)
            return make_error("cannot create " + folder.string() + ": " + os_error_text(error.value()));
        return write_file_atomically(path, wanted);
    }

} // namespace

bool is_deep_link(std::string_view argument, std::string_view scheme)
{
    return argument.size() >= scheme.size() + 3 && argument.starts_with(scheme)
        && argument.substr(scheme.size(), 3) == "://";
}

void focus_main_window(shell::App& app)
{
    auto main = app.window("main");
    if (!main)
        return;
    (void)main->show();
    (void)main->unminimize();
    (void)main->set_focus();
}

void on_deep_link_open(shell::App& app, shell::SecondStart const& start)
{
    focus_main_window(app);
    std::string_view scheme = deep_link_scheme();
    for (auto const& argument : start.arguments) {
        if (!is_deep_link(argument, scheme))
            continue;
        print_line(stdout, "Deep link received");
        if (app.window("main"))
            app.emit("deep-link", Json(argument));
    }
}

std::string deep_link_desktop_entry(std::string_view product_name, std::string_view executable, std::string_view scheme)
{
    return fmt::format("[Desktop Entry]\n"
                       "Type=Application\n"
                       "Name={}\n"
                       "Exec={} %u\n"
                       "Terminal=false\n"
                       "NoDisplay=true\n"
                       "MimeType=x-scheme-handler/{};\n",
        product_name, desktop_exec_argument(executable), scheme);
}

std::string with_default_application(std::string_view mimeapps, std::string_view mime_type, std::string_view desktop_id)
{
    std::string association = fmt::format("{}={}\n", mime_type, desktop_id);
    std::string result;
    result.reserve(mimeapps.size() + association.size() + DEFAULT_APPLICATIONS_GROUP.size() + 2);
    bool in_defaults = false;
    bool added = false;
    // Blank lines seen since the last other line, held back as they are so that the
    // association goes right after the group's last entry rather than after the blank
    // lines that part it from the next group.
    std::string blanks;
    auto flush_blanks = [&] {
        result += blanks;
        blanks.clear();
    };
    size_t start = 0;
    while (start < mimeapps.size()) {
        size_t end = mimeapps.find('\n', start);
        end = end == std::string_view::npos ? mimeapps.size() : end + 1;
        std::string_view line = mimeapps.substr(start, end - start);
        start = end;
        std::string_view content = trimmed_line(line);
        if (content.empty()) {
            blanks += line;
            if (!line.ends_with('\n'))
                blanks += '\n';
            continue;
        }
        if (content.front() == '[') {
            if (in_defaults && !added) {
                result += association;
                added = true;
            }
            in_defaults = content == DEFAULT_APPLICATIONS_GROUP;
        } else if (in_defaults && line_key(content) == mime_type) {
            // The first association of the type becomes ours; any later one, which a
            // reader could take instead, goes.
            if (added)
                continue;
            flush_blanks();
            result += association;
            added = true;
            continue;
        }
        flush_blanks();
        result += line;
        if (!line.ends_with('\n'))
            result += '\n';
    }
    if (!added) {
        if (!in_defaults) {
            // A new group, parted from what comes before it by one blank line.
            if (!result.empty() && blanks.empty())
                result += '\n';
            flush_blanks();
            result += DEFAULT_APPLICATIONS_GROUP;
            result += '\n';
        }
        result += association;
    }
    flush_blanks();
    return result;
}

ErrorOr<void> register_deep_link_scheme(
    std::string_view identifier, std::string_view product_name, std::string_view scheme)
{
    std::error_code error;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return make_error("cannot find the program's own path: " + os_error_text(error.value()));
    // A line break cannot be written into a desktop entry's value.
    if (executable.native().find_first_of("\n\r") != std::string::npos)
        return make_error("the program's path cannot be written into a desktop entry");

    auto folder = paths::data_dir() / "applications";
    std::string file_name = desktop_file_name(identifier);
    std::string entry = deep_link_desktop_entry(product_name, executable.native(), scheme);
    // Nothing is written when the last registration wrote the same: a user who has
    // since chosen another handler for the scheme keeps that choice.
    auto stamp_path = paths::AppFolders { std::string(identifier) }.local_data() / DEEP_LINK_STAMP_NAME;
    std::string stamp = fmt::format("{}\nx-scheme-handler/{}\n{}", file_name, scheme, entry);
    if (std::filesystem::exists(folder / file_name, error) && read_stamp(stamp_path) == stamp)
        return {};
    // A registration that fails halfway leaves no stamp, so the next start tries again.
    std::filesystem::remove(stamp_path, error);

    std::filesystem::create_directories(folder, error);
    if (error)
        return make_error("cannot create " + folder.string() + ": " + os_error_text(error.value()));
    TRY(write_file_atomically(folder / file_name, entry));
    // The default as `xdg-mime default` records it for the desktops of today, written
    // here: that shell script and the five programs it starts cost more CPU than all
    // the rest of the registration.
    TRY(make_default_handler(file_name, scheme));

    // The scheme is registered; without a stamp the next start only registers it again.
    std::filesystem::create_directories(stamp_path.parent_path(), error);
    (void)write_file_atomically(stamp_path, stamp);
    return {};
}

namespace {

    // The application owns the delayed show through its managed state, so the timer is
    // cancelled when the application goes, before the window it would show.
    struct DelayedMainWindowShow {
        std::unique_ptr<Timer> timer;
        // Set (on any thread) once the interface has shown the window itself.
        std::atomic<bool> superseded { false };
        // Run once, a moment after whichever show comes first.
        std::function<void()> after_first_show;
        std::atomic_flag first_show_done;
        std::unique_ptr<Timer> after_first_show_timer;
    };

    // Either show; the first one starts the wait for the work owed after it.
    void main_window_shown(shell::App& app, std::shared_ptr<DelayedMainWindowShow> const& delayed)
    {
        if (!delayed->after_first_show || delayed->first_show_done.test_and_set())
            return;
        delayed->after_first_show_timer = app.clock().start_timer(
            AFTER_FIRST_SHOW_DELAY,
            [weak = std::weak_ptr(delayed)] {
                if (auto delayed = weak.lock())
                    delayed->after_first_show();
            },
            app.ui_sequence());
    }

    std::shared_ptr<DelayedMainWindowShow> arm_delayed_show(
        shell::App& app, std::chrono::milliseconds delay, std::function<void()> after_first_show = {})
    {
        auto delayed = std::make_shared<DelayedMainWindowShow>();
        delayed->after_first_show = std::move(after_first_show);
        auto show = [&app, weak = std::weak_ptr(delayed)] {
            auto delayed = weak.lock();
            if (!delayed || delayed->superseded.load())
                return;
            if (auto main = app.window("main"))
                (void)main->show();
            main_window_shown(app, delayed);
        };
        delayed->timer = app.clock().start_timer(delay, show, app.ui_sequence());
        app.manage(delayed);
        return delayed;
    }

    // From here on the heap of each worker and pool thread gives the free space at its
    // top back once it passes the trim threshold, rather than keeping 128 KiB more of it
    // resident: malloc_trim returns every heap's free pages but those tops, so after an
    // agent's turns each of a dozen threads kept its pad (about 1 MiB in all). Not set
    // at the start: the main heap then grows by what each request needs and no more,
    // which cost the start some 700 calls to the kernel while GTK and WebKit built the
    // window. The setting is one word that glibc reads as each heap grows or trims.
    void give_heap_tops_back() { mallopt(M_TOP_PAD, 0); }

} // namespace

namespace {

    // The tray, made with the work owed after the main window first shows, or sooner
    // when something needs it first (a window closed, a question about it). Before the
    // window shows nobody can use it, and making it (its library opened with four more,
    // its picture, its registration with the desktop) is the UI thread's largest step
    // while the first page loads that a bare web view does not take.
    struct PendingTray {
        tray::TrayConfig config;
        std::atomic_flag started;
    };

} // namespace

void start_tray(shell::App& app)
{
    auto pending = app.state<PendingTray>();
    if (!pending || pending->started.test_and_set())
        return;
    auto tray = tray::build_tray(app, pending->config);
    if (!tray)
        print_line(stderr, "tray unavailable, continuing without tray: " + tray.error().message);
    else
        tray_available().exchange(true);
}

void show_main_window_later(shell::App& app, std::chrono::milliseconds delay) { (void)arm_delayed_show(app, delay); }

void show_main_window_when_ready(
    shell::App& app, std::chrono::milliseconds delay, std::function<void()> after_first_show)
{
    auto delayed = arm_delayed_show(app, delay, std::move(after_first_show));
    auto main = app.window("main");
    if (!main)
        return;
    main->listen("frontend-ready", [&app, window = *main, weak = std::weak_ptr(delayed)](Json const&) mutable {
        // Marked before the show, so the delayed show never follows a hide that came
        // after this show.
        auto delayed = weak.lock();
        if (delayed)
            delayed->superseded.store(true);
        (void)window.show();
        if (delayed)
            main_window_shown(app, delayed);
    });
}

namespace {

    // The control groups that hold the commands' trees, opened at start rather than at the
    // first command: opening them ends what a crashed or restarted earlier run left in its
    // own. No command can have run before the set-up, and one that comes first opens them
    // itself (the choice is made once, under a lock).
    void open_command_groups() { (void)process::tree_cgroups(); }

} // namespace

ErrorOr<void> setup_app(shell::App& app)
{
    // 1. A release test run does only the install self-test.
    if (auto output = self_test_output()) {
        open_command_groups();
        return run_release_self_test(app, *output);
    }

    // The process-wide flags, for the harness.
    app.add_control("process_flags", [&app](Json const&) -> ErrorOr<Json> {
        start_tray(app);
        Json flags = Json::object();
        flags["airgap_enabled"] = airgap_enabled().load();
        flags["updater_registered"] = updater_registered().load();
        flags["tray_available"] = tray_available().load();
        return flags;
    });

    // 2. The tunnel commands find their state before any window exists.
    app.manage(std::make_shared<tunnel::TunnelManager>());

    // 3. The main window, hidden until the interface says it is ready. On the desktop its
    // page's load is asked for as it is made, and what comes after it here runs while the
    // UI thread waits for the web process to start.
    shell::Window main = TRY(make_main_window(app));
    open_command_groups();
    TRY(main.set_title(identity_display_name(PLATFORM_WORD)));
    TRY(main.hide());
    TRY(main.set_decorations(false));
    // The window effects of the other platform (dark frame, rounded corners, backdrop)
    // need a native handle of its kind; there is none here, so nothing is set.
    // Shown when the interface is ready; an interface that never reports ready still
    // gets its window.
    // 4. The deep-link scheme, once the window is up and on the blocking pool: on a first
    // start it is files to write, which the first page need not wait for nor share the
    // processor with. So is the record of the trust search's bundle. The tray (9, below)
    // is made then too, on the UI thread.
    std::string_view scheme = deep_link_scheme();
    show_main_window_when_ready(app, MAIN_WINDOW_SHOW_DELAY,
        [&app, identifier = app.config().identifier, product_name = app.config().product_name,
            scheme = std::string(scheme)] {
            give_heap_tops_back();
            start_tray(app);
            app.runtime().run_blocking(
                [] { network::finish_native_http_tls_start(); }, app.runtime().make_sequence(), [] {});
            app.runtime().run_blocking(
                [identifier, product_name, scheme] {
                    return register_deep_link_scheme(identifier, product_name, scheme);
                },
                app.runtime().make_sequence(),
                [](ErrorOr<void> registered) {
                    if (!registered)
                        print_line(stderr, "Failed to register deep link scheme: " + registered.error().message);
                });
        });

    // 5. The deep link of this start; the first one wins.
    for (auto const& argument : process_arguments()) {
        if (!is_deep_link(argument, scheme))
            continue;
        print_line(stdout, "Initial deep link received");
        app.manage(std::make_shared<InitialDeepLinkState>(argument));
    }

    // 6. A later start hands its deep link to this copy; in a later start this ends
    // the process.
    TRY(shell::register_single_instance(app, process_arguments(), on_deep_link_open));
    // The running copy, and only it, clears what saves of an ended run left.
    app.runtime().run_blocking([identifier = app.config().identifier] { remove_leftover_temporaries(identifier); },
        app.runtime().make_sequence(), [] {});

    // 7, 8. Widget windows of the editions that have them, with the main window's proxy
    // arguments, then their default shortcuts.
    shell::WindowDefinition const* main_definition = app.config().find_window("main");
    widgets::start_widgets(app,
        { .labels = widget_window_labels(),
            .browser_args = main_definition ? main_definition->additional_browser_args : std::nullopt,
            .shortcuts = uses_default_shortcuts() });

    // 9. The tray, owed until a moment after the main window first shows (start_tray);
    // without it windows close instead of hiding. What it shows is read now.
    std::string edition(current_edition());
    bool every_edition = edition == DEFAULT_EDITION;
    auto pending = std::make_shared<PendingTray>();
    pending->config = { .display_name = identity_display_name(PLATFORM_WORD),
        .edition = edition,
        .new_chat = brand_matches("tavo"),
        .messages = every_edition,
        .calendar = every_edition,
        .check_updates = !airgap_enabled().load(),
        .focus_main_window = focus_main_window };
    app.manage(pending);
    // A click asked for before the tray is made makes it first; the tray's own control
    // takes this name's place as the tray is made (also when no tray can be made).
    app.add_control("tray_click", [&app](Json const& line) -> ErrorOr<Json> {
        auto pending = app.state<PendingTray>();
        if (!pending || pending->started.test())
            return make_error("there is no tray");
        start_tray(app);
        return app.control("tray_click", line);
    });
    return {};
}

void bind_setup_commands(shell::CommandSet& dispatcher)
{
    MUST(dispatcher.bind("get_initial_deep_link", [](shell::Arguments& arguments) -> shell::CommandResult {
        auto state = arguments.app().state<InitialDeepLinkState>();
        if (!state)
            return Json();
        return Json(state->url);
    }));
}

} // namespace zephrin::app
