/*
 * Builds small profile folders on disk and checks what privacy_summary reports about them: the
 * working folders and number of sessions, the bytes stored, the latest tool calls and the
 * permanent grants. Sessions go into folders below "sessions", grants into "allowlist.json" beside
 * it, and each test has a temporary folder of its own. The expected values come from what the test
 * itself wrote, so a change in what counts as a session, an action or a grant shows up here.
 */
#include "agent/sessions/privacy_summary.h"
#include "agent/sessions/session_files.h"
#include "session_fixture.h"

#include <gtest/gtest.h>

using namespace zephrin;
using namespace zephrin::agent;
using namespace session_test;
namespace fs = std::filesystem;
using records::MessageRole;

namespace {

// After one user message come the results of the named tools, in the order given. Their content
// "done" has no marker in brackets, so each result with a tool name counts as an action carried
// out.
records::PersistedSession session_with_tools(
    std::string id, std::string cwd, std::string updated_at, std::vector<std::string> tools)
{
    auto session = make_session(std::move(id), std::move(cwd), std::move(updated_at));
    session.messages.push_back(make_message(MessageRole::User, "do it"));
    for (auto& tool : tools)
        session.messages.push_back(make_message(MessageRole::Tool, "done", std::move(tool)));
    return session;
}

uint64_t size_of(fs::path const& file) { return fs::file_size(file); }

} // namespace

TEST(PrivacySummary, a_missing_profile_folder_gives_an_empty_summary)
{
    TempDir dir;
    // Compared with a value-initialised summary, so a folder that does not exist has to leave each
    // member at its default.
    EXPECT_EQ(privacy_summary(dir.path / "missing"), records::PrivacySummary {});
}

TEST(PrivacySummary, sessions_count_by_working_folder_and_id_and_their_files_add_up)
{
    TempDir dir;
    fs::path sessions = dir.path / "sessions";
    // Adds up the files that must count towards stored_bytes; those written below without adding
    // to it must not.
    uint64_t bytes = 0;
    // The id "a" appears under two working folders and makes two sessions, since the pair of
    // folder and id is what tells sessions apart.
    bytes += size_of(write_session(sessions / "one", make_session("a", "/w/one")));
    bytes += size_of(write_session(sessions / "two", make_session("a", "/w/two")));
    // The same id and working folder in a legacy folder counts once.
    bytes += size_of(write_session(sessions / "one-legacy", make_session("a", "/w/one")));
    // A session with an empty working folder is counted but adds nothing to the list of folders.
    bytes += size_of(write_session(sessions / "two", make_session("b", "")));
    // A file that does not parse still takes space.
    write_file_text(sessions / "two" / "broken.json", "{nope");
    // The length of "{nope".
    bytes += 5;
    // Neither an interrupted save nor a name that is all extension is a session file.
    write_file_text(sessions / "two" / ".a.1.x.tmp", records::session_file_text(make_session("t", "/w/tmp")));
    write_file_text(sessions / "two" / ".json", records::session_file_text(make_session("d", "/w/dot")));
    // The extension is matched by exact case, so this one is left out as well.
    write_file_text(sessions / "two" / "upper.JSON", records::session_file_text(make_session("u", "/w/upper")));
    // Plain files directly below "sessions" are no working folders.
    write_file_text(sessions / "stray.json", records::session_file_text(make_session("s", "/w/stray")));

    auto summary = privacy_summary(dir.path);
    EXPECT_EQ(summary.trusted_folders, (std::vector<std::string> { "/w/one", "/w/two" }));
    // The three are "a" in /w/one, "a" in /w/two and "b" without a folder; the legacy copy adds
    // its bytes only.
    EXPECT_EQ(summary.session_count, 3u);
    EXPECT_EQ(summary.stored_bytes, bytes);
    EXPECT_FALSE(summary.legacy_grants_present);
}

TEST(PrivacySummary, recent_actions_are_the_tool_calls_carried_out_newest_first)
{
    TempDir dir;
    fs::path sessions = dir.path / "sessions" / "w";
    // The second result names no tool and is not reported.
    auto session = session_with_tools("a", "/w", "2025-01-01", { "bash", "" });
    // Results that begin with "[denied]" or "[blocked]" stand for calls that never ran, with or
    // without text after the marker. "[error]" below is different: that tool did run, so its call
    // is reported.
    session.messages.push_back(make_message(MessageRole::Tool, "[denied] the user said no", "write_file"));
    session.messages.push_back(make_message(MessageRole::Tool, "[denied]", "write_file"));
    session.messages.push_back(make_message(MessageRole::Tool, "[blocked] sudo", "bash"));
    session.messages.push_back(make_message(MessageRole::Tool, "[error] no such file", "read_file"));
    // Only results of tools are actions.
    session.messages.push_back(make_message(MessageRole::Assistant, "ok", "grep"));
    write_session(sessions, session);

    auto summary = privacy_summary(dir.path);
    ASSERT_EQ(summary.recent_actions.size(), 2u);
    EXPECT_EQ(summary.recent_actions[0], (records::RecentAction { "bash", "/w", "2025-01-01" }));
    EXPECT_EQ(summary.recent_actions[1].tool, "read_file");

    // 25 actions: the 20 of the latest sessions, each session's in its own order.
    for (int day = 2; day <= 6; ++day) {
        // These days are later than the 2025-01-01 of session "a", so its two actions are the
        // first to fall off the end.
        std::string at = "2025-01-0" + std::to_string(day);
        write_session(
            sessions, session_with_tools("s" + std::to_string(day), "/w", at, { "t1", "t2", "t3", "t4", "t5" }));
    }
    summary = privacy_summary(dir.path);
    ASSERT_EQ(summary.recent_actions.size(), 20u);
    // Sessions go from the newest back while the tools inside each keep their order: t1 to t5 of
    // 01-06, then of 01-05, 01-04 and 01-03. That makes 20, so the last is t5 of 01-03.
    EXPECT_EQ(summary.recent_actions.front(), (records::RecentAction { "t1", "/w", "2025-01-06" }));
    EXPECT_EQ(summary.recent_actions[4].tool, "t5");
    EXPECT_EQ(summary.recent_actions.back(), (records::RecentAction { "t5", "/w", "2025-01-03" }));
}

TEST(PrivacySummary, permanent_grants_come_from_the_allowlist_sorted_and_without_repeats)
{
    // Tools come out sorted and once each: write_file, bash, write_file gives bash, write_file. An
    // entry without tools simply gives no grant.
    struct Case {
        char const* what;
        std::string allowlist;
        std::vector<records::PermanentGrantSummary> grants;
        // Expected to be set by command prefixes, even beside a normal grant, by an entry that has
        // no "cwd" member, and by text that does not read as a valid allowlist. A "cwd" that is
        // present but empty does not set it.
        bool legacy;
    } cases[] = {
        { "one folder", R"({"k":{"cwd":"/w","tools":["write_file","bash","write_file"]}})",
            { { "/w", { "bash", "write_file" } } }, false },
        { "sorted by folder", R"({"a":{"cwd":"/z","tools":["x"]},"b":{"cwd":"/a","tools":["y"]}})",
            { { "/a", { "y" } }, { "/z", { "x" } } }, false },
        { "an empty folder", R"({"k":{"cwd":"","tools":["bash"]}})", {}, false },
        { "an empty folder with prefixes", R"({"k":{"cwd":"","tools":["bash"],"bashPrefixes":["git"]}})", {}, true },
        { "prefixes of a folder", R"({"k":{"cwd":"/w","tools":["bash"],"bashPrefixes":["git"]}})",
            { { "/w", { "bash" } } }, true },
        { "no tools", R"({"k":{"cwd":"/w"}})", {}, false },
        { "no folder", R"({"k":{"tools":["bash"]}})", {}, true },
        { "an empty entry", R"({"k":{}})", {}, true },
        { "a member twice", R"({"k":{"cwd":"/w","cwd":"/v","tools":["bash"]}})", {}, true },
        { "no JSON", "[", {}, true },
        { "text after the value", R"({} x)", {}, true },
    };
    for (auto const& c : cases) {
        TempDir dir;
        write_file_text(dir.path / "allowlist.json", c.allowlist);
        auto summary = privacy_summary(dir.path);
        EXPECT_EQ(summary.permanent_grants, c.grants) << c.what;
        EXPECT_EQ(summary.legacy_grants_present, c.legacy) << c.what;
        // The allowlist's bytes count whether or not it can be read; it is the one file in the
        // folder.
        EXPECT_EQ(summary.stored_bytes, c.allowlist.size()) << c.what;
    }
}

TEST(PrivacySummary, the_history_folder_counts_its_own_size_only)
{
    TempDir dir;
    fs::create_directories(dir.path / "history");
    write_file_text(dir.path / "history" / "big", std::string(100000, 'x'));
    auto summary = privacy_summary(dir.path);
    // The size a folder reports for itself differs between file systems, so the test sets bounds:
    // more than nothing, but less than the 100000 bytes of the file inside it.
    EXPECT_GT(summary.stored_bytes, 0u);
    EXPECT_LT(summary.stored_bytes, 100000u);
}
