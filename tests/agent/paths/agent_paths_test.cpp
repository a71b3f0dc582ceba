/*
 * Checks the text-based path helpers, the wording of file-system errors and the choice of
 * configuration folder. The path cases compare strings and touch no files, apart from one that
 * reads the current directory. The folder tests each start from a BareHome, whose temporary
 * directory becomes HOME, and write an active.json beneath it or leave it bare. The host's
 * settings outlive the call that sets them, so they are emptied again before the later sources are
 * tried.
 */
#include "agent/paths/agent_paths.h"
#include "agent/runtime/runtime_settings.h"

#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace zephrin::agent;
using zephrin::test_support::ScopedEnv;
using zephrin::test_support::TempDir;

namespace {

// A home with nothing set that would pick a configuration folder before the fallbacks.
struct BareHome {
    // Must stay the first member: members are initialised in declaration order, and the HOME value
    // below is read from its path.
    TempDir dir;
    ScopedEnv home { "HOME", dir.path.string() };
    ScopedEnv agent_home { "TAVO_HOME", std::nullopt };
    ScopedEnv config { "TAVO_CONFIG_DIR", std::nullopt };
};

} // namespace

TEST(AgentPaths, texts_normalise_and_resolve_lexically)
{
    struct Case {
        std::string got;
        std::string expected;
    };
    // Every call runs while this table is built, before the first comparison. Leading ".." parts
    // with nothing to climb out of vanish, so "../../a" gives "a". From "/work/app" to
    // "/work/lib/x.txt" the shared part is "/work", so one step up leads to "../lib/x.txt". Letter
    // case counts, so "/Work" and "/work" share nothing but the root.
    Case const cases[] = {
        { path_normalize("/Users/me/./proj/../app/"), "/Users/me/app" },
        { path_normalize(""), "" },
        { path_normalize("/../x"), "/x" },
        { path_normalize("../../a"), "a" },
        { path_normalize("//a//b/"), "/a/b" },
        { path_normalize("/"), "/" },
        { path_normalize("/a/.hidden/..b/c"), "/a/.hidden/..b/c" },
        { path_normalize("a/./b"), "a/b" },
        { path_normalize("./a"), "a" },
        { path_normalize("a/b/.."), "a" },
        { path_normalize("/a/b/."), "/a/b" },
        { path_resolve("/work", "src/notes.txt"), "/work/src/notes.txt" },
        { path_resolve("/work", "/x/../y"), "/y" },
        { path_resolve("/work/", "../lib"), "/lib" },
        { path_resolve_dir("/a/b/"), "/a/b/" },
        { path_resolve_dir("/a/b"), "/a/b" },
        { path_resolve_dir("/"), "/" },
        { path_dirname("notes.txt"), "." },
        { path_dirname("/"), "/" },
        { path_dirname(""), "" },
        { path_dirname("/x//y/"), "/x" },
        { path_dirname("/x"), "/" },
        { path_relative("/work/app", "/work/lib/x.txt"), "../lib/x.txt" },
        { path_relative("/work", "/work"), "" },
        { path_relative("/Work", "/work/a"), "../work/a" },
        { path_from_text("/work", "a.txt"), "/work/a.txt" },
        { path_from_text("/work/", "/etc"), "/etc" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(c.got, c.expected);

    // A relative base is itself placed under the current directory.
    auto here = std::filesystem::current_path().string();
    EXPECT_EQ(path_resolve("sub", "x"), here + "/sub/x");
}

TEST(AgentPaths, file_system_errors_are_worded_as_the_tools_report_them)
{
    EXPECT_EQ(
        path_error_message(ENOENT, "open", "/work/a.txt"), "ENOENT: no such file or directory, open '/work/a.txt'");
    EXPECT_EQ(path_error_message(EACCES, "open", "/x"), "EACCES: permission denied, open '/x'");
    EXPECT_EQ(path_error_message(EISDIR, "open", "/x"), "EISDIR: illegal operation on a directory, open '/x'");
    // Unlike the codes above, ELOOP gets the system's text and number. The 40 is Linux's value, so
    // the expected text is tied to that platform.
    EXPECT_EQ(
        path_error_message(ELOOP, "realpath", "/l"), "Too many levels of symbolic links (os error 40), realpath '/l'");
}

TEST(AgentPaths, the_configuration_folder_comes_from_the_host_then_the_environment_then_active_json)
{
    BareHome bare;
    auto const& home = bare.dir.path;

    agent_runtime_settings_set({ .config_dir = "/from/host" });
    EXPECT_EQ(agent_config_dir(), std::vector<std::filesystem::path> { "/from/host" });
    agent_runtime_settings_set({});

    {
        // The inner scope ends the empty value; left in place it would still count as a choice and
        // active.json would not be reached.
        ScopedEnv config("TAVO_CONFIG_DIR", "");
        EXPECT_EQ(agent_config_dir(), std::vector<std::filesystem::path> { "" }) << "an empty value counts";
    }

    std::filesystem::create_directories(home / ".tavo");
    // The temporary stream closes at the end of the statement, so the text is on disk before it is
    // read. Blanks around the value are trimmed.
    std::ofstream(home / ".tavo" / "active.json") << R"({"configDir":"  /from/active  ","appUrl":"x"})";
    EXPECT_EQ(agent_config_dir(), std::vector<std::filesystem::path> { "/from/active" });

    std::ofstream(home / ".tavo" / "active.json") << R"({"configDir":"rel/dir"})";
    // A relative value is taken from the current directory, not from the folder that holds
    // active.json.
    EXPECT_EQ(active_config_dir(), std::filesystem::current_path() / "rel/dir");

    for (char const* unusable : { "[1,2]", R"({"configDir":"   "})", R"({"configDir":3})", "not json" }) {
        std::ofstream(home / ".tavo" / "active.json") << unusable;
        EXPECT_FALSE(active_config_dir()) << unusable;
    }

    // TAVO_HOME moves the folder "active.json" is looked for in.
    TempDir other;
    std::ofstream(other.path / "active.json") << R"({"configDir":"/from/tavo-home"})";
    ScopedEnv agent_home("TAVO_HOME", other.path.string());
    EXPECT_EQ(active_config_dir(), std::filesystem::path("/from/tavo-home"));
    EXPECT_EQ(harness_dir(), other.path);
}

TEST(AgentPaths, an_active_json_that_is_no_small_regular_well_formed_file_is_passed_over)
{
    BareHome bare;
    // Binding to a const reference keeps the joined temporary path alive to the end of the test.
    auto const& folder = bare.dir.path / ".tavo";
    std::filesystem::create_directories(folder);
    auto const file = folder / "active.json";
    std::string const deep = std::string(100000, '[') + std::string(100000, ']');
    // Well formed and with a usable folder, so its length alone rules it out: 25 + 65536 + 2
    // bytes, just over 64 KiB. The third text is short but lacks its closing brace.
    std::string const large = R"({"configDir":"/x","pad":")" + std::string(64 * 1024, 'p') + "\"}";
    for (auto const& text : { deep, large, std::string(R"({"configDir":"/x")") }) {
        std::ofstream(file, std::ios::trunc) << text;
        EXPECT_FALSE(active_config_dir()) << text.substr(0, 40);
    }
    // A FIFO no one writes to is passed over at once instead of waited on.
    std::filesystem::remove(file);
    // mkfifo fails on a path that exists, hence the removal first.
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    EXPECT_FALSE(active_config_dir());
}

TEST(AgentPaths, without_any_choice_the_candidates_are_the_home_folders_of_each_edition)
{
    BareHome bare;
    auto const& home = bare.dir.path;
    auto candidates = agent_config_dir();
    auto stem = current_exe_stem();
    ASSERT_TRUE(stem) << "the test program has a name of its own";
    // Asserted before indexing. The first candidate follows the program's own name, the second is
    // fixed, and the rest are checked for their shape alone.
    ASSERT_EQ(candidates.size(), 6u);
    EXPECT_EQ(candidates[0], home / ("." + *stem) / "agent");
    EXPECT_EQ(candidates[1], home / ".veltrix" / "agent");
    for (size_t i = 2; i < candidates.size(); ++i) {
        EXPECT_EQ(candidates[i].parent_path().parent_path(), home);
        EXPECT_EQ(candidates[i].filename(), "agent");
    }
    EXPECT_EQ(harness_dir(), home / ".veltrix" / "harness");
}
