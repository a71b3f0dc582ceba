/*
 * Checks that window sizes, positions and flags survive in a JSON file and are put back correctly.
 * Each test, except the one for monitor placement, starts an application whose configuration
 * folder is temporary, then saves through it or writes the state file by hand before restoring.
 * Results are read back either from the file or from the application's own window state. Flags
 * select which parts are saved or restored, and some window labels are left out of both. The last
 * test leaves the restoring to the plug-in instead of calling it.
 */
#include "core/window_state/window_state_file.h"
#include "core/window_state/window_state_plugin.h"
#include "shell/app.h"
#include "shell/headless/headless_backend.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

using namespace zephrin;

namespace {

// An application on the headless backend, with its configuration folder in a
// temporary place.
struct AppFixture {
    // Members are built in the order they are declared, so this order matters: the folder must
    // exist before the variable names it, the variable must be set before the application starts,
    // and the pointer needs the finished application.
    test_support::TempDir temp { "window-state" };
    std::filesystem::path home = temp.path;
    test_support::ScopedEnv config_home { "XDG_CONFIG_HOME", home.string() };
    test_support::TestApp test_app;
    shell::App* app = &test_app.app();

    explicit AppFixture(shell::Builder builder = {})
        : test_app(std::move(builder), { .context = test_context(), .headless = shell::HeadlessBackend::Options {} })
    {
    }

    static shell::Context test_context()
    {
        shell::Context context;
        context.config.identifier = "com.example.test";
        return context;
    }

    shell::Window open(std::string label, double width = 800, double height = 600)
    {
        shell::WindowDefinition definition;
        definition.label = std::move(label);
        definition.width = width;
        definition.height = height;
        return MUST(app->create_window(definition));
    }

    Json saved() const
    {
        // Parsing throws if the file is missing or is not valid JSON, so this is only useful after
        // a successful save.
        std::ifstream file(window_state::state_file_path(*app));
        return Json::parse(file);
    }
};

} // namespace

TEST(WindowState, saving_records_every_open_window_but_the_denied_ones)
{
    AppFixture fixture;
    for (auto label : { "main", "tab-2", "widget", "huddle", "menubar-widget", "tavini-panel" })
        fixture.open(label);
    ASSERT_TRUE(window_state::save_window_state(*fixture.app, window_state::ALL));
    Json saved = fixture.saved();
    // Six windows are open but only "main" and "tab-2" are recorded; the other four labels are the
    // denied ones.
    EXPECT_EQ(saved.size(), 2u);
    ASSERT_TRUE(saved.contains("main"));
    EXPECT_TRUE(saved.contains("tab-2"));
    for (auto key : { "width", "height", "x", "y", "maximized", "visible", "decorated", "fullscreen" })
        EXPECT_TRUE(saved["main"].contains(key)) << key;
}

TEST(WindowState, saving_keeps_the_entries_of_windows_that_are_not_open)
{
    AppFixture fixture;
    fixture.open("tab-1");
    ASSERT_TRUE(window_state::save_window_state(*fixture.app, window_state::ALL));
    MUST(fixture.app->window("tab-1")->destroy());
    fixture.open("main");
    // The second save runs while "tab-1" is gone, so its entry can only come from the file written
    // before. Saving with SIZE alone gives the new "main" entry a width but no "visible" key.
    ASSERT_TRUE(window_state::save_window_state(*fixture.app, window_state::SIZE));
    Json saved = fixture.saved();
    EXPECT_TRUE(saved.contains("tab-1"));
    EXPECT_TRUE(saved["main"].contains("width"));
    EXPECT_FALSE(saved["main"].contains("visible"));
}

TEST(WindowState, restoring_applies_the_saved_size_to_main_but_never_to_denied_windows)
{
    AppFixture fixture;
    auto path = window_state::state_file_path(*fixture.app);
    std::filesystem::create_directories(path.parent_path());
    // The entry for "main" has no position or maximized key, so a restore has to cope with partial
    // entries. The one for "widget" is there to be ignored.
    std::ofstream(path) << R"({"main": {"width": 1234, "height": 777, "decorated": false},
                              "widget": {"width": 1234, "height": 777}})";
    fixture.open("main");
    fixture.open("widget", 260, 40);
    ASSERT_TRUE(window_state::restore_window_state(*fixture.app, "main", window_state::ALL));
    // Restoring a denied window still reports success; it just leaves the window at the 260 x 40
    // it was opened with.
    ASSERT_TRUE(window_state::restore_window_state(*fixture.app, "widget", window_state::ALL));
    auto main = *fixture.app->window_state("main");
    EXPECT_EQ(main.width, 1234);
    EXPECT_EQ(main.height, 777);
    EXPECT_FALSE(main.decorations);
    auto widget = *fixture.app->window_state("widget");
    EXPECT_EQ(widget.width, 260);
    EXPECT_EQ(widget.height, 40);
}

TEST(WindowState, a_broken_state_file_restores_nothing)
{
    AppFixture fixture;
    auto path = window_state::state_file_path(*fixture.app);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "{ not json";
    fixture.open("main", 640, 480);
    // An unreadable file is no error for the caller: the call succeeds and the window keeps its
    // width of 640.
    ASSERT_TRUE(window_state::restore_window_state(*fixture.app, "main", window_state::ALL));
    EXPECT_EQ(fixture.app->window_state("main")->width, 640);
    // The next save replaces it whole.
    ASSERT_TRUE(window_state::save_window_state(*fixture.app, window_state::ALL));
    EXPECT_TRUE(fixture.saved().contains("main"));
}

TEST(WindowState, a_saved_place_stays_on_a_monitor_that_still_shows_it_and_moves_to_the_first_otherwise)
{
    shell::Monitor left {
        .frame = { 0, 0, 1920, 1080 }, .work_area = { 0, 0, 1920, 1040 }, .scale = 1, .primary = true
    };
    shell::Monitor right { .frame = { 1920, 0, 1280, 1024 }, .work_area = { 1920, 30, 1280, 994 }, .scale = 1 };
    struct Case {
        char const* what;
        shell::ScreenRect saved;
        std::vector<shell::Monitor> monitors;
        std::optional<shell::ScreenRect> placed;
    };
    // A window stays where it was if enough of it can still be reached: at x = -700 with a width
    // of 800, 100 pixels remain visible, but at x = 1900 only 20 do. The 30 x 30 window stays
    // because it lies wholly inside the monitor's frame, although it is below the work area's end
    // at 1040. Otherwise the window keeps its size and moves to the top left of the first listed
    // monitor's work area, hence 1920, 30 when the right one is listed first. Without monitors
    // there is no place to give.
    for (auto const& [what, saved, monitors, placed] : std::vector<Case> {
             { "inside the first", { 100, 200, 800, 600 }, { left, right }, shell::ScreenRect { 100, 200, 800, 600 } },
             { "on the second", { 2000, 100, 800, 600 }, { left, right }, shell::ScreenRect { 2000, 100, 800, 600 } },
             { "across both", { 1500, 100, 800, 600 }, { left, right }, shell::ScreenRect { 1500, 100, 800, 600 } },
             { "mostly off the left edge but reachable", { -700, 10, 800, 600 }, { left },
                 shell::ScreenRect { -700, 10, 800, 600 } },
             { "a small window wholly inside", { 1890, 1050, 30, 30 }, { left },
                 shell::ScreenRect { 1890, 1050, 30, 30 } },
             { "a sliver left on screen", { 1900, 100, 800, 600 }, { left }, shell::ScreenRect { 0, 0, 800, 600 } },
             { "the second monitor is gone", { 2000, 100, 800, 600 }, { left }, shell::ScreenRect { 0, 0, 800, 600 } },
             { "the first listed comes first, not the primary", { 5000, 5000, 640, 480 }, { right, left },
                 shell::ScreenRect { 1920, 30, 640, 480 } },
             { "no monitors at all", { 100, 100, 800, 600 }, {}, std::nullopt },
         }) {
        SCOPED_TRACE(what);
        EXPECT_EQ(window_state::place_on_monitors(saved, monitors), placed);
    }
}

TEST(WindowState, restoring_puts_back_position_maximised_and_full_screen)
{
    AppFixture fixture;
    auto path = window_state::state_file_path(*fixture.app);
    std::filesystem::create_directories(path.parent_path());
    // The harness's desktop is one 1920 x 1080 monitor with a 40-pixel panel below.
    std::ofstream(path) << R"({"main": {"width": 900, "height": 700, "x": 300, "y": 150, "maximized": true,
                                         "fullscreen": false, "visible": true, "decorated": true},
                               "tab-1": {"width": 640, "height": 480, "x": 2600, "y": 400, "fullscreen": true}})";
    fixture.open("main");
    fixture.open("tab-1");
    ASSERT_TRUE(window_state::restore_window_state(*fixture.app, "main", window_state::ALL));
    ASSERT_TRUE(window_state::restore_window_state(*fixture.app, "tab-1", window_state::ALL));
    auto main = *fixture.app->window_state("main");
    // Maximized does not replace the normal frame: the saved position and size are restored along
    // with it.
    EXPECT_EQ(std::tuple(main.x, main.y, main.width, main.height, main.maximized, main.fullscreen),
        std::tuple(300.0, 150.0, 900.0, 700.0, true, false));
    auto tab = *fixture.app->window_state("tab-1");
    // The saved x of 2600 lies beyond the 1920-pixel monitor, so the window moves to the work
    // area's origin and still becomes full screen.
    EXPECT_EQ(std::tuple(tab.x, tab.y, tab.fullscreen), std::tuple(0.0, 0.0, true));

    // Only the parts the flags name.
    MUST(fixture.app->window("main")->set_position(10, 20));
    MUST(fixture.app->window("main")->set_maximized(false));
    ASSERT_TRUE(window_state::restore_window_state(*fixture.app, "main", window_state::MAXIMIZED));
    main = *fixture.app->window_state("main");
    EXPECT_EQ(std::tuple(main.x, main.y, main.maximized), std::tuple(10.0, 20.0, true));
}

TEST(WindowState, a_save_records_where_the_platform_last_put_the_window)
{
    AppFixture fixture;
    fixture.open("main");
    fixture.app->run_on_ui([&] {
        // This stands for a change reported by the platform, such as the user dragging the window.
        // No setter is called, so the save has to take the values from the state updated here.
        fixture.app->handle_window_changed("main", [](shell::WindowState& state) {
            state.x = 420;
            state.y = 77;
            state.maximized = true;
        });
    });
    ASSERT_TRUE(window_state::save_window_state(*fixture.app, window_state::ALL));
    Json main = fixture.saved()["main"];
    EXPECT_EQ(main["x"], 420);
    EXPECT_EQ(main["y"], 77);
    EXPECT_EQ(main["maximized"], true);
}

TEST(WindowState, the_plug_in_restores_each_window_as_it_is_made_but_not_the_denied_ones)
{
    AppFixture fixture(std::move(shell::Builder {}.plugin(std::make_unique<window_state::WindowStatePlugin>())));
    auto* app = fixture.app;
    auto path = window_state::state_file_path(*app);
    std::filesystem::create_directories(path.parent_path());
    // The file has to be in place before the windows are created, because the plug-in restores
    // each one at that moment.
    std::ofstream(path) << R"({"tab-3": {"width": 1000, "height": 500, "x": 40, "y": 60, "maximized": true},
                               "widget": {"width": 1000, "height": 500, "x": 40, "y": 60}})";
    for (auto label : { "tab-3", "widget" }) {
        shell::WindowDefinition definition;
        definition.label = label;
        definition.width = 260;
        definition.height = 40;
        MUST(app->create_window(definition));
    }
    auto tab = *app->window_state("tab-3");
    // The saved values win over the 260 x 40 asked for in the definition, while "widget" keeps its
    // defined size and its default position despite having an entry.
    EXPECT_EQ(
        std::tuple(tab.width, tab.height, tab.x, tab.y, tab.maximized), std::tuple(1000.0, 500.0, 40.0, 60.0, true));
    auto widget = *app->window_state("widget");
    EXPECT_EQ(std::tuple(widget.width, widget.height, widget.x, widget.y), std::tuple(260.0, 40.0, 0.0, 0.0));
}
