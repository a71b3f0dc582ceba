#include "app/setup.h"
#include "base/clock.h"
#include "shell/app.h"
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
    EXPECT_NE(entry.find("Exec=\"/opt/my apps/zeph\\\\\"rin\\\\$%%\\\\\\\\x\" %u\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("MimeType=x-scheme-handler/veltrix-zephrin;\n"), std::string::npos);
    EXPECT_TRUE(entry.starts_with("[Desktop Entry]\n"));
}

namespace {

struct DelayedShowFixture {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    // The test's thread is the UI thread; posted tasks wait until drained.
    test_support::TestApp test_app { std::move(shell::Builder {}.clock(clock).runtime_options({ .workers = 2 })),
        { .loop = test_support::UiLoop::Queued } };
    shell::App* app = &test_app.app();

    DelayedShowFixture()
    {
        shell::WindowDefinition hidden;
        hidden.visible = false;
        (void)MUST(app->create_window(hidden));
    }

    void run_ui_tasks() { test_app.backend().run_pending(); }

    bool main_visible() const { return app->window_state("main")->visible; }
};

} // namespace

TEST(DelayedMainWindowShow, shows_the_main_window_once_the_delay_has_passed)
{
    DelayedShowFixture fixture;
    app::show_main_window_later(*fixture.app, app::MAIN_WINDOW_SHOW_DELAY);
    fixture.clock->advance(app::MAIN_WINDOW_SHOW_DELAY - std::chrono::milliseconds(1));
    fixture.run_ui_tasks();
    EXPECT_FALSE(fixture.main_visible());
    fixture.clock->advance(std::chrono::milliseconds(1));
    fixture.run_ui_tasks();
    EXPECT_TRUE(fixture.main_visible());
}

TEST(DelayedMainWindowShow, is_cancelled_when_the_application_goes_before_it_fires)
{
    auto clock = std::make_shared<ManualClock>();
    {
        DelayedShowFixture fixture;
        clock = fixture.clock;
        app::show_main_window_later(*fixture.app, app::MAIN_WINDOW_SHOW_DELAY);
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
    ASSERT_TRUE(fixture.main_visible());
    ASSERT_TRUE(fixture.app->window("main")->hide());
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

namespace {

// A private XDG data folder and a PATH whose `xdg-mime` is a stand-in that records
// every call in a file and exits with the status the test sets.
class DeepLinkRegistration : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(m_folder / "bin");
        set_xdg_mime_status(0);
    }

    void set_xdg_mime_status(int status)
    {
        auto script = m_folder / "bin" / "xdg-mime";
        std::ofstream(script) << "#!/bin/sh\necho \"$*\" >> '" << calls_file().string() << "'\n"
                              << (status ? "echo broken >&2\n" : "") << "exit " << status << "\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    }

    std::vector<std::string> xdg_mime_calls() const
    {
        std::vector<std::string> calls;
        std::ifstream file(calls_file());
        for (std::string line; std::getline(file, line);)
            calls.push_back(line);
        return calls;
    }

    std::filesystem::path entry_path() const
    {
        return m_folder / "data" / "applications" / "com.example.app-url-handler.desktop";
    }

private:
    std::filesystem::path calls_file() const { return m_folder / "xdg-mime-calls"; }

    test_support::TempDir m_temp { "zephrin-setup" };
    std::filesystem::path m_folder = m_temp.path;
    test_support::ScopedEnv m_data_home { "XDG_DATA_HOME", (m_folder / "data").string() };
    test_support::ScopedEnv m_path { "PATH", (m_folder / "bin").string() + ":/usr/bin:/bin" };
};

} // namespace

TEST_F(DeepLinkRegistration, a_second_registration_of_the_same_entry_does_not_run_xdg_mime)
{
    ASSERT_TRUE(app::register_deep_link_scheme("com.example.app", "Example", "example-app"));
    EXPECT_EQ(xdg_mime_calls(),
        std::vector<std::string> { "default com.example.app-url-handler.desktop x-scheme-handler/example-app" });
    EXPECT_TRUE(std::filesystem::exists(entry_path()));

    ASSERT_TRUE(app::register_deep_link_scheme("com.example.app", "Example", "example-app"));
    EXPECT_EQ(xdg_mime_calls().size(), 1u);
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
    Case const cases[] = {
        { "another product name", [] {}, "Example 2", "example-app" },
        { "another scheme", [] {}, "Example 2", "example-other" },
        { "the entry removed", [this] { std::filesystem::remove(entry_path()); }, "Example 2", "example-other" },
    };
    size_t expected_calls = 1;
    for (auto const& [what, change, product_name, scheme] : cases) {
        change();
        ASSERT_TRUE(app::register_deep_link_scheme("com.example.app", product_name, scheme)) << what;
        auto calls = xdg_mime_calls();
        ASSERT_EQ(calls.size(), ++expected_calls) << what;
        EXPECT_EQ(calls.back(), std::string("default com.example.app-url-handler.desktop x-scheme-handler/") + scheme);
        EXPECT_TRUE(std::filesystem::exists(entry_path())) << what;
    }
}

TEST_F(DeepLinkRegistration, a_failed_xdg_mime_is_reported_and_tried_again_next_time)
{
    set_xdg_mime_status(3);
    auto failed = app::register_deep_link_scheme("com.example.app", "Example", "example-app");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "xdg-mime failed (exit code: 3): broken");
    ASSERT_FALSE(app::register_deep_link_scheme("com.example.app", "Example", "example-app"));
    EXPECT_EQ(xdg_mime_calls().size(), 2u);

    set_xdg_mime_status(0);
    ASSERT_TRUE(app::register_deep_link_scheme("com.example.app", "Example", "example-app"));
    ASSERT_TRUE(app::register_deep_link_scheme("com.example.app", "Example", "example-app"));
    EXPECT_EQ(xdg_mime_calls().size(), 3u);
}
