/*
 * Drives the tray, notifications, dialogs and application launching of a headless App, and checks
 * how a free download name is found. The tests act from two sides: they call the same interfaces
 * an application uses, and they use app->control with named commands to script answers beforehand
 * or read back what was recorded. The order matters for dialogs and launches, since answers and
 * known applications have to be set before the call that uses them. Callbacks run before the call
 * that took them returns, so results are checked straight away without an event loop.
 */
#include "shell/app.h"
#include "shell/desktop_services.h"
#include "shell/dialogs.h"
#include "shell/headless/headless_backend.h"
#include "shell/headless/headless_desktop_services.h"
#include "shell/notifications.h"
#include "shell/tray.h"
#include "shell/webview_downloads.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>

using namespace zephrin;
using namespace zephrin::shell;

namespace {

// An App on the headless backend, used like a pointer to it.
struct HeadlessApp {
    test_support::TestApp test_app;
    // Returning the address lets a test write app->control(...) and *app while the TestApp inside
    // keeps ownership of the App.
    App* operator->() { return &test_app.app(); }
    App& operator*() { return test_app.app(); }
};

// Each call makes a separate application, so trays, recorded notifications and scripted answers do
// not carry over between tests.
HeadlessApp make_app(bool tray_available = true)
{
    Context context;
    context.config.identifier = "com.example.desktop-services-test";
    return { test_support::TestApp(Builder {},
        { .context = std::move(context), .headless = HeadlessBackend::Options { .tray_available = tray_available } }) };
}

TrayOptions tray_options(std::string tooltip, std::vector<TrayMenuItem> menu = {})
{
    TrayOptions options;
    options.tooltip = std::move(tooltip);
    options.menu = std::move(menu);
    return options;
}

TrayMenuItem action(std::string id, std::string text)
{
    TrayMenuItem item;
    item.id = std::move(id);
    item.text = std::move(text);
    return item;
}

// Only the kind is set; a separator needs no id or text.
TrayMenuItem separator()
{
    TrayMenuItem item;
    item.kind = TrayMenuItem::Kind::Separator;
    return item;
}

struct TemporaryFolder : test_support::TempDir {
    TemporaryFolder()
        : TempDir("zephrin-downloads")
    {
    }
    // The content does not matter, only that the name exists; the stream closes at the end of the
    // statement. The method is const because it changes the disk and not the object.
    void touch(std::string const& name) const { std::ofstream(path / name) << "x"; }
};

} // namespace

TEST(HeadlessDesktopServices, a_tray_is_refused_where_the_harness_says_there_is_none)
{
    auto app = make_app(/*tray_available=*/false);
    auto tray = create_tray(*app, tray_options("Zephrin"));
    ASSERT_FALSE(tray);
    EXPECT_EQ(tray.error().message, "no tray on this desktop");
    // Asking for the menu is not an error when no tray exists: the answer is a JSON null, the same
    // as after a tray is destroyed.
    EXPECT_EQ(MUST(app->control("tray_menu", Json::object())), Json());
}

TEST(HeadlessDesktopServices, the_tray_menu_is_visible_to_the_harness_and_follows_changes)
{
    auto app = make_app();
    // The tray exists as long as this variable holds it, so the result has to be kept while the
    // menu is inspected.
    auto tray = MUST(create_tray(*app, tray_options("Zephrin", { action("quit", "Esci"), separator() })));
    Json menu = MUST(app->control("tray_menu", Json::object()));
    EXPECT_EQ(menu["tooltip"], "Zephrin");
    ASSERT_EQ(menu["items"].size(), 2u);
    EXPECT_EQ(menu["items"][0]["text"], "Esci");
    EXPECT_EQ(menu["items"][1]["kind"], "separator");

    // The menu is asked for again after the change, because the Json read earlier is a copy and
    // would still show the old tooltip.
    MUST(tray->set_tooltip("Zephrin (air-gap)"));
    EXPECT_EQ(MUST(app->control("tray_menu", Json::object()))["tooltip"], "Zephrin (air-gap)");

    // The first tray is still alive and neither call sets an id of its own, so the second asks for
    // one already in use.
    auto second = create_tray(*app, tray_options("again"));
    EXPECT_FALSE(second);
    // A tray that is gone leaves its id free again.
    tray.reset();
    EXPECT_EQ(MUST(app->control("tray_menu", Json::object())), Json());
    EXPECT_TRUE(create_tray(*app, tray_options("again")));
}

TEST(HeadlessDesktopServices, notifications_are_recorded_and_closed_by_id)
{
    auto app = make_app();
    Notifier& notifications = headless_desktop_services(*app);
    // The harness answers before each call returns.
    std::optional<bool> available;
    notifications.available([&](bool answer) { available = answer; });
    EXPECT_EQ(available, true);
    // The callback writes to a local variable by reference, which works only because it runs
    // before show returns. If it came later, shown would still be empty and value() would throw,
    // failing the test.
    auto show = [&](NotificationRequest const& request) {
        std::optional<ErrorOr<uint32_t>> shown;
        notifications.show(request, nullptr, [&](ErrorOr<uint32_t> id) { shown = std::move(id); });
        return MUST(shown.value());
    };
    auto close = [&](uint32_t id) {
        std::optional<ErrorOr<void>> closed;
        notifications.close(id, [&](ErrorOr<void> result) { closed = std::move(result); });
        // The result is returned unwrapped from the optional only, so a caller can either require
        // success with MUST or expect the error.
        return closed.value();
    };
    NotificationRequest upload;
    upload.title = "Upload";
    upload.body = "done";
    NotificationRequest sync;
    sync.title = "Sync";
    uint32_t first = show(upload);
    uint32_t second = show(sync);
    EXPECT_NE(first, second);
    MUST(close(first));
    // Closing an id that no notification has is reported as an error, not ignored.
    EXPECT_FALSE(close(999));

    Json shown = MUST(app->control("notifications", Json::object()));
    // A closed notification stays in the record with its flag changed, so both are listed, in the
    // order they were shown.
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0]["title"], "Upload");
    EXPECT_EQ(shown[0]["closed"], true);
    EXPECT_EQ(shown[1]["closed"], false);
}

TEST(HeadlessDesktopServices, dialogs_take_the_scripted_answers_in_order_and_cancel_without_one)
{
    auto app = make_app();
    // A running harness makes its services at start; this application never runs.
    (void)dialogs(*app);
    // File and message dialogs draw from one queue, so the answers are matched by the order of the
    // calls below: the open dialog gets the two paths, the message gets "Yes", the save dialog
    // gets the error, and the folder dialog finds the queue empty. An answer is an array of paths
    // for files and a button text for a message.
    MUST(app->control("dialog_answer", Json { { "answer", Json::array({ "/tmp/a.txt", "/tmp/b.txt" }) } }));
    MUST(app->control("dialog_answer", Json { { "answer", "Yes" } }));
    MUST(app->control("dialog_answer", Json { { "error", "the portal is gone" } }));

    std::vector<FileDialogAnswer> files;
    std::vector<MessageDialogAnswer> messages;
    auto keep_file = [&](FileDialogAnswer answer) { files.push_back(std::move(answer)); };
    auto keep_message = [&](MessageDialogAnswer answer) { messages.push_back(std::move(answer)); };

    FileDialogOptions open;
    open.selection = FileDialogOptions::Selection::Multiple;
    open.title = "Pick";
    open.filters = { FileFilter { "Text", { "txt" } } };
    MessageDialogOptions question;
    question.kind = MessageDialogOptions::Kind::Warning;
    question.message = "Sure?";
    question.buttons = { "Yes", "No" };
    FileDialogOptions save;
    save.kind = FileDialogOptions::Kind::Save;
    FileDialogOptions folder;
    folder.kind = FileDialogOptions::Kind::OpenFolder;

    dialogs(*app).pick_files(*app, open, keep_file);
    dialogs(*app).show_message(*app, question, keep_message);
    dialogs(*app).pick_files(*app, save, keep_file);
    dialogs(*app).pick_files(*app, folder, keep_file);

    ASSERT_EQ(files.size(), 3u);
    // There are two layers to pass: the outer one is an error or an answer, the inner one is empty
    // when the dialog was cancelled. Cancelling is therefore a success without a value, as
    // files[2] shows below.
    ASSERT_TRUE(files[0] && *files[0]);
    EXPECT_EQ(**files[0], (std::vector<std::filesystem::path> { "/tmp/a.txt", "/tmp/b.txt" }));
    ASSERT_FALSE(files[1]);
    EXPECT_EQ(files[1].error().message, "the portal is gone");
    ASSERT_TRUE(files[2]);
    EXPECT_FALSE(files[2]->has_value()) << "no answer left: the dialog is cancelled";
    ASSERT_EQ(messages.size(), 1u);
    ASSERT_TRUE(messages[0] && *messages[0]);
    EXPECT_EQ(**messages[0], "Yes");

    Json asked = MUST(app->control("dialogs", Json::object()));
    // All four dialogs are recorded, including the one that failed and the one that was cancelled.
    // The index follows the order of the calls, so the message dialog is entry 1 although its
    // answer went to another list.
    ASSERT_EQ(asked.size(), 4u);
    EXPECT_EQ(asked[0]["kind"], "open_file");
    EXPECT_EQ(asked[0]["multiple"], true);
    EXPECT_EQ(asked[0]["filters"][0]["extensions"][0], "txt");
    EXPECT_EQ(asked[1]["kind"], "warning");
    EXPECT_EQ(asked[3]["kind"], "open_folder");
}

TEST(HeadlessDesktopServices, with_names_only_an_application_registered_for_the_targets_kind)
{
    auto app = make_app();
    ApplicationLauncher* launcher = application_launcher(*app);
    ASSERT_NE(launcher, nullptr);
    // Applications are registered per scheme, and the choice depends on which list the target's
    // scheme leads to. Two are given for https to show that the name picks among them and not
    // simply the first.
    MUST(app->control("known_applications",
        Json { { "scheme", "https" }, { "applications", { "firefox.desktop", "org.gnome.Epiphany.desktop" } } }));
    MUST(app->control(
        "known_applications", Json { { "scheme", "mailto" }, { "applications", { "thunderbird.desktop" } } }));

    struct Case {
        char const* target;
        char const* with;
        char const* chosen; // nullptr: refused
    };
    // A name matches with or without its ".desktop" ending, and the full id is what comes back:
    // "firefox" gives "firefox.desktop". The scheme is compared without regard to case, as "HTTPS"
    // shows, but the application name is not, so "Firefox" is refused. "thunderbird" is
    // registered, but for mailto, so it is refused for an https target; nothing is registered for
    // tel.
    Case const cases[] = {
        { "https://example.com/a", "firefox.desktop", "firefox.desktop" },
        { "https://example.com/a", "firefox", "firefox.desktop" },
        { "HTTPS://example.com/a", "org.gnome.Epiphany", "org.gnome.Epiphany.desktop" },
        { "mailto:someone@example.com", "thunderbird", "thunderbird.desktop" },
        // Programs, paths and near names are no registered applications.
        { "https://example.com/a", "/usr/bin/touch", nullptr },
        { "https://example.com/a", "/usr/bin/firefox", nullptr },
        { "https://example.com/a", "firefox.desktop.desktop", nullptr },
        { "https://example.com/a", "fire", nullptr },
        { "https://example.com/a", "Firefox", nullptr },
        { "https://example.com/a", "sh -c touch", nullptr },
        // An application of another kind of URL is not one for this one.
        { "https://example.com/a", "thunderbird", nullptr },
        { "tel:+390000", "firefox", nullptr },
        { "no scheme here", "firefox", nullptr },
    };
    for (auto const& [target, with, chosen] : cases) {
        auto choice = choose_application(*launcher, target, with);
        // The pointer doubles as the expected outcome, and the error text is read only when the
        // choice failed.
        if (chosen) {
            ASSERT_TRUE(choice) << target << " with " << with << ": " << choice.error().message;
            EXPECT_EQ(choice->id, chosen);
        } else {
            EXPECT_FALSE(choice) << target << " with " << with;
        }
    }
    auto refused = choose_application(*launcher, "https://example.com/a", "/usr/bin/touch");
    ASSERT_FALSE(refused);
    // The message names the kind of target that was looked up, x-scheme-handler/https, and not the
    // program that was asked for.
    EXPECT_EQ(refused.error().message, "not an application this desktop knows for x-scheme-handler/https");
}

TEST(HeadlessDesktopServices, the_kind_of_a_target_is_its_scheme_or_its_files_content_type)
{
    auto app = make_app();
    ApplicationLauncher& launcher = *application_launcher(*app);
    TemporaryFolder folder;
    folder.touch("report.pdf");
    std::string file = (folder.path / "report.pdf").string();

    EXPECT_EQ(handler_type(launcher, "https://example.com"), "x-scheme-handler/https");
    // The scheme is put in lower case, so handlers registered in lower case are found however the
    // URL was written.
    EXPECT_EQ(handler_type(launcher, "Veltrix-Zephrin://open"), "x-scheme-handler/veltrix-zephrin");
    EXPECT_EQ(handler_type(launcher, "mailto:a@b"), "x-scheme-handler/mailto");
    EXPECT_EQ(handler_type(launcher, file), "application/octet-stream");
    EXPECT_EQ(handler_type(launcher, "file://" + file), "application/octet-stream");
    EXPECT_EQ(handler_type(launcher, "file://localhost" + folder.path.string()), "inode/directory");
    // No type is found for a path that is not absolute, a scheme that starts with a digit, is
    // empty or contains a space, a file that does not exist, or a file URL without an absolute
    // path.
    for (std::string target : { std::string("relative/path"), std::string("1http://x"), std::string(":x"),
             std::string("ht tp://x"), "file://" + (folder.path / "missing").string(), std::string("file://host/x"),
             std::string("file:relative") })
        EXPECT_EQ(handler_type(launcher, target), std::nullopt) << target;
}

TEST(HeadlessDesktopServices, a_launch_is_recorded_and_only_of_a_registered_application)
{
    auto app = make_app();
    ApplicationLauncher& launcher = *application_launcher(*app);
    MUST(app->control("known_applications", Json { { "scheme", "https" }, { "applications", { "firefox.desktop" } } }));
    // launch takes the type and the full application id, the two things that handler_type and
    // choose_application work out from a target.
    MUST(launcher.launch("x-scheme-handler/https", "firefox.desktop", "https://example.com/"));
    // launch checks the registration itself, so a caller that skips choose_application still
    // cannot start an arbitrary program.
    auto refused = launcher.launch("x-scheme-handler/https", "/usr/bin/touch", "https://example.com/");
    ASSERT_FALSE(refused);
    Json launched = MUST(app->control("launched_applications", Json::object()));
    // The refused launch leaves no entry, so a recorded launch means that the application was
    // accepted.
    ASSERT_EQ(launched.size(), 1u);
    EXPECT_EQ(launched[0]["application"], "firefox.desktop");
    EXPECT_EQ(launched[0]["target"], "https://example.com/");
    // The scheme given as "https" is reported under its full handler type, the same key that
    // launch was called with.
    EXPECT_EQ(MUST(app->control("known_applications", Json::object())),
        (Json { { "x-scheme-handler/https", { "firefox.desktop" } } }));
}

TEST(WebviewDownloads, a_download_never_takes_the_name_of_an_existing_file)
{
    TemporaryFolder folder;
    folder.touch("report.pdf");
    folder.touch("report (1).pdf");
    folder.touch("archive.tar.gz");
    folder.touch(".bashrc");
    folder.touch("notes");

    struct Case {
        char const* wanted;
        char const* expected;
    };
    // The number goes before the extension and counts up until a name is free: "report.pdf" and
    // "report (1).pdf" are taken, so the next is "report (2).pdf". A double extension stays
    // together, giving "archive (1).tar.gz". The leading dot of ".bashrc" does not start an
    // extension, so the number goes at the end, as it does for "notes".
    Case const cases[] = {
        { "fresh.txt", "fresh.txt" },
        { "report.pdf", "report (2).pdf" },
        { "archive.tar.gz", "archive (1).tar.gz" },
        { ".bashrc", ".bashrc (1)" },
        { "notes", "notes (1)" },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.wanted);
        // Whole paths are compared, so the file also has to stay in the folder that was asked for.
        EXPECT_EQ(free_download_path(folder.path / test.wanted), folder.path / test.expected);
    }
}
