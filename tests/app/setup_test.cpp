/*
 * Exercises the start-up work of the application: recognising a deep-link argument, registering
 * the program as the handler of its scheme, and bringing up the main window, which starts hidden.
 * The window tests run on a manual clock and a queued UI loop, so time moves only when a test
 * advances it, and the effect is checked after the queued tasks have been run. The registration
 * tests go through real files in private folders: a desktop entry and the list of default
 * applications. What an earlier registration left in those files decides what the next one does.
 */
#include "app/setup.h"
#include "base/async/clock.h"
#include "shell/app.h"
#include "support/file_text.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace zephrin;

TEST(DeepLinks, an_argument_is_a_deep_link_when_it_begins_with_the_scheme_and_two_slashes)
{
    struct Case {
        std::string_view argument;
        bool deep_link;
    };
    // The match is an exact, case-sensitive prefix: nothing need follow the two slashes, but one
    // slash, or text before the scheme, is refused.
    Case const cases[] = {
        { "veltrix-zephrin://chat/1", true },
        { "veltrix-zephrin://", true },
        { "VELTRIX-ZEPHRIN://chat", false },
        { "veltrix-zephrin:chat", false },
        { "veltrix-zephrin:/chat", false },
        { "veltrix-zephrin", false },
        { "veltrix://chat", false },
        { "xveltrix-zephrin://chat", false },
        { "", false },
    };
    for (auto const& [argument, deep_link] : cases)
        EXPECT_EQ(app::is_deep_link(argument, "veltrix-zephrin"), deep_link) << argument;
}

TEST(DeepLinks, the_desktop_entry_quotes_the_program_path)
{
    auto entry = app::deep_link_desktop_entry("Zephrin", "/opt/my apps/zeph\"rin$%\\x", "veltrix-zephrin");
    // Two layers of escaping are expected. Quoting turns a double quote into backslash-quote, and
    // escaping the entry's string value then doubles that backslash, so one quote ends up behind
    // two backslashes. A dollar sign goes the same way, and a single backslash becomes four. The
    // percent sign is doubled so that it isn't read as a field code, while the real field code,
    // %u, stays outside the quotes.
    EXPECT_NE(entry.find("Exec=\"/opt/my apps/zeph\\\\\"rin\\\\$%%\\\\\\\\x\" %u\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("MimeType=x-scheme-handler/veltrix-zephrin;\n"), std::string::npos);
    EXPECT_TRUE(entry.starts_with("[Desktop Entry]\n"));
}

namespace {

struct DelayedShowFixture {
    // Declared before test_app, whose initializer passes this clock to the builder; members are
    // initialized in declaration order.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    // The test's thread is the UI thread; posted tasks wait until drained.
    test_support::TestApp test_app { std::move(shell::Builder {}.clock(clock).runtime_options({ .workers = 2 })),
        { .loop = test_support::UiLoop::Queued } };
    shell::App* app = &test_app.app();

    DelayedShowFixture()
    {
        // The label is left at its default, under which main_visible() finds the window as "main".
        shell::WindowDefinition hidden;
        hidden.visible = false;
        (void)MUST(app->create_window(hidden));
    }

    // Call this after advancing the clock or emitting an event and before reading main_visible(),
    // or the check sees the state from before the posted work.
    void run_ui_tasks() { test_app.backend().run_pending(); }

    bool main_visible() const { return app->window_state("main")->visible; }
};

} // namespace

TEST(DelayedMainWindowShow, shows_the_main_window_once_the_delay_has_passed)
{
    DelayedShowFixture fixture;
    app::show_main_window_later(*fixture.app, app::MAIN_WINDOW_SHOW_DELAY);
    // One millisecond short of the delay must show nothing; the single millisecond added below
    // reaches it exactly, which is already enough.
    fixture.clock->advance(app::MAIN_WINDOW_SHOW_DELAY - std::chrono::milliseconds(1));
    fixture.run_ui_tasks();
    EXPECT_FALSE(fixture.main_visible());
    fixture.clock->advance(std::chrono::milliseconds(1));
    fixture.run_ui_tasks();
    EXPECT_TRUE(fixture.main_visible());
}

TEST(DelayedMainWindowShow, is_cancelled_when_the_application_goes_before_it_fires)
{
    // Lives outside the inner scope and takes over the fixture's clock there, so the clock can
    // still be asked about its timers after the fixture is destroyed.
    auto clock = std::make_shared<ManualClock>();
    {
        DelayedShowFixture fixture;
        clock = fixture.clock;
        app::show_main_window_later(*fixture.app, app::MAIN_WINDOW_SHOW_DELAY);
        // Proves that a timer was armed; without this the zero after the scope would also hold if
        // nothing had ever been scheduled.
        EXPECT_EQ(clock->pending(), 1u);
    }
    // The application is gone; a timer still armed would reach into it here.
    EXPECT_EQ(clock->pending(), 0u);
    clock->advance(std::chrono::hours(1));
}

// The interface shows the window when it is ready; a close to the tray that comes
// before the fall-back delay has passed is not undone by it.
TEST(DelayedMainWindowShow, a_window_closed_after_the_interface_showed_it_stays_closed_when_the_delay_passes)
{
    DelayedShowFixture fixture;
    app::show_main_window_when_ready(*fixture.app, app::MAIN_WINDOW_SHOW_DELAY);
    fixture.app->emit("frontend-ready", nullptr);
    fixture.run_ui_tasks();
    // The window has to be up before it is hidden, otherwise the final check would pass without
    // testing anything.
    ASSERT_TRUE(fixture.main_visible());
    ASSERT_TRUE(fixture.app->window("main")->hide());
    // The clock has not moved since the fall-back was requested, so this one step covers the whole
    // delay.
    fixture.clock->advance(app::MAIN_WINDOW_SHOW_DELAY);
    fixture.run_ui_tasks();
    EXPECT_FALSE(fixture.main_visible());
}

TEST(DelayedMainWindowShow, an_interface_that_never_reports_ready_still_gets_its_window)
{
    DelayedShowFixture fixture;
    app::show_main_window_when_ready(*fixture.app, app::MAIN_WINDOW_SHOW_DELAY);
    fixture.clock->advance(app::MAIN_WINDOW_SHOW_DELAY);
    fixture.run_ui_tasks();
    EXPECT_TRUE(fixture.main_visible());
}

TEST(DeepLinks, the_default_application_is_set_and_every_other_line_is_kept)
{
    std::string const group = "[Default Applications]\n";
    std::string const ours = "x-scheme-handler/ex=ex.desktop\n";
    std::string const added = "[Added Associations]\ntext/plain=ed.desktop;\n";
    struct Case {
        char const* what;
        std::string before;
        std::string after;
    };
    // An existing line for the type is replaced where it stands, and further ones in the same
    // group are dropped. If there is none, the new line goes after the group's last line that
    // isn't blank, so the blank lines before the next group stay put. A missing group is appended
    // after one blank line, which is not doubled if already there. The new line ends in a plain LF
    // even among CR LF lines, and the same key in another group is left alone.
    Case const cases[] = {
        { "no file yet", "", group + ours },
        { "no group of defaults", added, added + "\n" + group + ours },
        { "no group of defaults, a blank line at the end", added + "\n", added + "\n" + group + ours },
        { "a last line without its line end", group + "text/plain=ed.desktop",
            group + "text/plain=ed.desktop\n" + ours },
        { "another handler of the scheme", group + "x-scheme-handler/ex=other.desktop;\ntext/plain=ed.desktop\n",
            group + ours + "text/plain=ed.desktop\n" },
        { "a later line for the scheme, which a reader could take instead",
            group + "x-scheme-handler/ex=a.desktop\ntext/plain=ed.desktop\nx-scheme-handler/ex=b.desktop\n",
            group + ours + "text/plain=ed.desktop\n" },
        { "the group followed by another, which names the scheme too",
            group + "text/plain=ed.desktop\n\n[Added Associations]\nx-scheme-handler/ex=other.desktop;\n",
            group + "text/plain=ed.desktop\n" + ours + "\n[Added Associations]\nx-scheme-handler/ex=other.desktop;\n" },
        { "a type that only begins like the scheme's", group + "x-scheme-handler/ex-beta=beta.desktop\n",
            group + "x-scheme-handler/ex-beta=beta.desktop\n" + ours },
        { "blanks around the key, CR LF line ends",
            "[Default Applications]\r\n x-scheme-handler/ex = other.desktop\r\ntext/plain=ed.desktop\r\n",
            "[Default Applications]\r\n" + ours + "text/plain=ed.desktop\r\n" },
        { "CR LF blank lines before the next group", group + "text/plain=ed.desktop\r\n\r\n \r\n" + added,
            group + "text/plain=ed.desktop\r\n" + ours + "\r\n \r\n" + added },
        { "comments", "# mine\n" + group + "# keep\n", "# mine\n" + group + "# keep\n" + ours },
        { "already the default", group + ours, group + ours },
    };
    for (auto const& [what, before, after] : cases)
        EXPECT_EQ(app::with_default_application(before, "x-scheme-handler/ex", "ex.desktop"), after) << what;
}

// Start-up work the first window need not wait for (the deep-link registration) runs
// once the window is up, whichever way it came up, and only once.
TEST(DelayedMainWindowShow, work_owed_after_the_first_show_runs_once_after_it)
{
    struct Case {
        char const* what;
        bool interface_ready;
    };
    for (auto const& [what, interface_ready] :
        { Case { "shown by the interface", true }, { "shown by the delay", false } }) {
        // Each way of showing the window gets a fresh application and clock, so no timer or count
        // carries over.
        DelayedShowFixture fixture;
        int runs = 0;
        bool visible_when_run = false;
        // The callback records visibility at the moment it runs, since a check made afterwards
        // could not tell whether the window came up before or after the work.
        app::show_main_window_when_ready(*fixture.app, app::MAIN_WINDOW_SHOW_DELAY, [&] {
            ++runs;
            visible_when_run = fixture.main_visible();
        });
        fixture.clock->advance(app::MAIN_WINDOW_SHOW_DELAY - std::chrono::milliseconds(1));
        fixture.run_ui_tasks();
        EXPECT_EQ(runs, 0) << what;

        // Both ways start from the same moment, one millisecond before the fall-back is due:
        // either the interface reports ready just ahead of it, or the last millisecond passes.
        if (interface_ready)
            fixture.app->emit("frontend-ready", nullptr);
        else
            fixture.clock->advance(std::chrono::milliseconds(1));
        fixture.run_ui_tasks();
        EXPECT_TRUE(fixture.main_visible()) << what;
        // Not with the show itself: the window maps and paints first.
        fixture.clock->advance(app::AFTER_FIRST_SHOW_DELAY - std::chrono::milliseconds(1));
        fixture.run_ui_tasks();
        EXPECT_EQ(runs, 0) << what;
        fixture.clock->advance(std::chrono::milliseconds(1));
        fixture.run_ui_tasks();
        EXPECT_EQ(runs, 1) << what;
        EXPECT_TRUE(visible_when_run) << what;

        // A repeated ready signal and another full delay must not start the work again.
        fixture.app->emit("frontend-ready", nullptr);
        fixture.clock->advance(app::MAIN_WINDOW_SHOW_DELAY);
        fixture.run_ui_tasks();
        EXPECT_EQ(runs, 1) << what;
    }
}

namespace {

// Private XDG data and configuration folders, and a PATH with no program in it: the
// registration needs none.
class DeepLinkRegistration : public ::testing::Test {
protected:
    // Only the empty program folder is made here. The data and configuration folders are left to
    // the registration, which therefore has to create them itself.
    void SetUp() override { std::filesystem::create_directories(m_folder / "bin"); }

    // The file name is built from the application identifier, not from the scheme, so registering
    // another scheme for the same application uses the same entry.
    std::filesystem::path entry_path() const
    {
        return m_folder / "data" / "applications" / "com.example.app-url-handler.desktop";
    }

    std::filesystem::path mimeapps_path() const { return m_folder / "config" / "mimeapps.list"; }

    std::string mimeapps() const { return test_support::read_file_text(mimeapps_path()); }

    // The user picks another handler for the scheme.
    void choose_another_handler() const
    {
        // Replaces the whole list, dropping any line a registration wrote. The stream does not
        // create folders, so a registration must have succeeded first. The temporary stream closes
        // at the end of the statement, so the text can be read back right after.
        std::ofstream(mimeapps_path()) << "[Default Applications]\nx-scheme-handler/example-app=other.desktop\n";
    }

    static constexpr std::string_view ASSOCIATION
        = "x-scheme-handler/example-app=com.example.app-url-handler.desktop\n";

private:
    // The order of these members matters: the folder path is taken from the temporary folder, and
    // the three environment values are built from that path. Destruction runs in reverse, so the
    // environment guards end before the folder does.
    test_support::TempDir m_temp { "zephrin-setup" };
    std::filesystem::path m_folder = m_temp.path;
    test_support::ScopedEnv m_data_home { "XDG_DATA_HOME", (m_folder / "data").string() };
    test_support::ScopedEnv m_config_home { "XDG_CONFIG_HOME", (m_folder / "config").string() };
    test_support::ScopedEnv m_path { "PATH", (m_folder / "bin").string() };
};

} // namespace

TEST_F(DeepLinkRegistration, the_program_becomes_the_default_handler_without_any_helper_program)
{
    auto registered = app::register_deep_link_scheme("com.example.app", "Example", "example-app");
    ASSERT_TRUE(registered) << registered.error().message;
    // Compares the whole file, so any extra line or second group would fail.
    EXPECT_EQ(mimeapps(), std::string("[Default Applications]\n").append(ASSOCIATION));
    EXPECT_TRUE(std::filesystem::exists(entry_path()));
}

TEST_F(DeepLinkRegistration, a_second_registration_of_the_same_entry_keeps_a_handler_the_user_chose_since)
{
    ASSERT_TRUE(app::register_deep_link_scheme("com.example.app", "Example", "example-app"));
    choose_another_handler();
    std::string chosen = mimeapps();

    // Nothing differs from the first call and the entry is still in place, so this call must
    // succeed while leaving the list as the user set it.
    ASSERT_TRUE(app::register_deep_link_scheme("com.example.app", "Example", "example-app"));
    EXPECT_EQ(mimeapps(), chosen);
}

TEST_F(DeepLinkRegistration, a_changed_entry_or_a_removed_one_is_registered_again)
{
    ASSERT_TRUE(app::register_deep_link_scheme("com.example.app", "Example", "example-app"));
    struct Case {
        char const* what;
        std::function<void()> change;
        char const* product_name;
        char const* scheme;
    };
    // The rows build on each other, each changing one thing from the state the previous row left.
    // The first changes the name from "Example" to "Example 2", the second keeps that name and
    // changes the scheme, and the third repeats both values, so only the missing entry can cause
    // its registration.
    Case const cases[] = {
        { "another product name", [] {}, "Example 2", "example-app" },
        { "another scheme", [] {}, "Example 2", "example-other" },
        { "the entry removed", [this] { std::filesystem::remove(entry_path()); }, "Example 2", "example-other" },
    };
    for (auto const& [what, change, product_name, scheme] : cases) {
        // Overwriting the list first removes the association from the previous row, which could
        // otherwise satisfy the check below.
        choose_another_handler();
        change();
        ASSERT_TRUE(app::register_deep_link_scheme("com.example.app", product_name, scheme)) << what;
        std::string association = std::string("x-scheme-handler/") + scheme + "=com.example.app-url-handler.desktop\n";
        // Searches rather than comparing the whole file, because the user's line for example-app
        // rightly stays in the list when the scheme is example-other.
        EXPECT_NE(mimeapps().find(association), std::string::npos) << what << ": " << mimeapps();
        EXPECT_TRUE(std::filesystem::exists(entry_path())) << what;
    }
}

TEST_F(DeepLinkRegistration, a_failed_registration_is_reported_and_tried_again_next_time)
{
    // A folder where the list should be: it can be neither read nor replaced.
    std::filesystem::create_directories(mimeapps_path());
    auto failed = app::register_deep_link_scheme("com.example.app", "Example", "example-app");
    ASSERT_FALSE(failed);
    // The message has to name the path that could not be used.
    EXPECT_NE(failed.error().message.find(mimeapps_path().string()), std::string::npos) << failed.error().message;
    // The first attempt must not leave behind anything that makes this one look like an unchanged
    // registration and succeed without having written the list.
    ASSERT_FALSE(app::register_deep_link_scheme("com.example.app", "Example", "example-app"));

    // Removes a folder only if it is empty and throws otherwise, so the failed attempts must have
    // put nothing inside it.
    std::filesystem::remove(mimeapps_path());
    ASSERT_TRUE(app::register_deep_link_scheme("com.example.app", "Example", "example-app"));
    EXPECT_EQ(mimeapps(), std::string("[Default Applications]\n").append(ASSOCIATION));
}
