#include "core/window_state/window_state_file.h"
#include "shell/app.h"
#include "shell/headless/headless_backend.h"

#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

using namespace zephrin;

namespace {

struct AppFixture {
    std::filesystem::path home;
    std::unique_ptr<shell::App> app;

    AppFixture()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "window-state-XXXXXX").string();
        home = ::mkdtemp(pattern.data());
        ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
        shell::Context context;
        context.config.identifier = "com.example.test";
        app = MUST(shell::Builder {}.build(
            std::move(context), std::make_unique<shell::HeadlessBackend>(shell::HeadlessBackend::Options {})));
    }
    ~AppFixture() { std::filesystem::remove_all(home); }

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
    std::ofstream(path) << R"({"main": {"width": 1234, "height": 777, "decorated": false},
                              "widget": {"width": 1234, "height": 777}})";
    fixture.open("main");
    fixture.open("widget", 260, 40);
    ASSERT_TRUE(window_state::restore_window_state(*fixture.app, "main", window_state::ALL));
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
    ASSERT_TRUE(window_state::restore_window_state(*fixture.app, "main", window_state::ALL));
    EXPECT_EQ(fixture.app->window_state("main")->width, 640);
    // The next save replaces it whole.
    ASSERT_TRUE(window_state::save_window_state(*fixture.app, window_state::ALL));
    EXPECT_TRUE(fixture.saved().contains("main"));
}
