/*
 * Runs saving, loading, listing, deleting and pruning of session files against real folders below
 * a temporary profile root. A working folder maps to two places: one named by slug and hash, where
 * saves go, and a legacy one named by slug alone, which several working folders can share. Many
 * checks turn on that sharing, so files are matched by the session they hold and not by name only.
 * Some tests change state of the whole process, such as environment variables, the log forwarder
 * and the file size limit, and put it back before they end, so they must not run side by side in
 * one process.
 */
#include "agent/sessions/session_files.h"
#include "agent/sessions/session_store.h"
#include "base/log.h"
#include "session_fixture.h"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/resource.h>
#include <sys/stat.h>

using namespace zephrin;
using namespace zephrin::agent;
using namespace session_test;
namespace fs = std::filesystem;

namespace {

// Sorted because directory iteration has no fixed order. With the error code form, a folder that
// cannot be opened gives an empty list instead of an exception.
std::vector<std::string> file_names(fs::path const& folder)
{
    std::vector<std::string> names;
    std::error_code error;
    for (auto const& entry : fs::directory_iterator(folder, error))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Keeps the order of the input, so a comparison checks the order of a listing too.
std::vector<std::string> ids_of(std::vector<records::SessionMeta> const& metas)
{
    std::vector<std::string> ids;
    for (auto const& meta : metas)
        ids.push_back(meta.id);
    return ids;
}

// Collects what the log writes while it lives.
struct LogCapture {
    // Guards lines while the forwarder adds to it. The tests read lines without the lock, after
    // the call that logs has returned.
    std::mutex mutex;
    std::vector<std::string> lines;
    LogCapture()
    {
        // The forwarder holds this, so the object must stay where it was built until the
        // destructor has taken the forwarder away.
        log::set_forwarder([this](log::Level, std::string_view target, std::string_view message) {
            std::lock_guard lock(mutex);
            lines.push_back(std::string(target) + ": " + std::string(message));
        });
    }
    // Runs before the members are destroyed, so a later log line cannot reach a vector that is
    // gone.
    ~LogCapture() { log::set_forwarder({}); }
};

struct Store {
    TempDir dir;
    // A second name for dir's path, valid only as long as this Store lives.
    fs::path const& root = dir.path;
    // The folder that saves write to. Its name ends in a hash, which keeps apart working folders
    // whose slugs are equal.
    fs::path folder_of(std::string_view cwd) const { return root / "sessions" / session_workspace_key(cwd); }
    // The older place, named by the slug alone and still read, pruned and deleted from.
    fs::path legacy_of(std::string_view cwd) const { return root / "sessions" / path_slug(cwd); }
};

} // namespace

TEST(SessionFolders, names_follow_the_normalised_lower_cased_working_folder)
{
    // Pins the exact hash digits: if they changed, sessions already on disk would sit under names
    // that are no longer looked up. The colon and backslash after "c" are one run and become one
    // hyphen.
    EXPECT_EQ(session_folder_name("c:\\work\\my app"), "c-work-my-app-a569e2a042488902");
    // Case and a trailing slash make no difference to the key.
    EXPECT_EQ(session_workspace_key("/Work/My App"), session_workspace_key("/work/my app/"));
    EXPECT_EQ(session_workspace_key("/work/./x/../my app"), session_workspace_key("/work/my app"));
    // Both slugs read "-work-my-app", so the digits at the end are what differs.
    EXPECT_NE(session_workspace_key("/work/my app"), session_workspace_key("/work/my_app"));
    // A relative path is resolved against the current folder. The expected side goes through the
    // same function because the current path may itself contain capitals.
    EXPECT_EQ(workspace_path_key("sub/Dir"), workspace_path_key(fs::current_path().string() + "/sub/dir"));
    // Lower-casing covers letters outside ASCII as well.
    EXPECT_EQ(workspace_path_key("/ÄRGER/ß"), "/ärger/ß");
}

TEST(SessionFolders, slugs_keep_ascii_letters_and_digits_and_fold_runs_of_the_rest)
{
    // A slug keeps the case of its letters, unlike the key. A run of other bytes gives one hyphen,
    // however many bytes it has and whether or not they are valid UTF-8, and an empty text gives
    // "root" so that the folder has a name.
    struct Case {
        std::string text;
        std::string slug;
    } cases[] = {
        { "", "root" },
        { "éü", "-" },
        { "/work/My App", "-work-My-App" },
        { "a--b__c", "a-b-c" },
        { "x😀y", "x-y" },
        { "\xff\xfe", "-" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(path_slug(c.text), c.slug) << c.text;

    std::string long_folder = "/" + std::string(150, 'a');
    std::string name = session_workspace_key(long_folder);
    // The slug part is cut to 96 characters, then come a hyphen and 16 digits, 113 in all. The
    // path has 151 characters, so the 96 are the leading hyphen and 95 letters.
    ASSERT_EQ(name.size(), 96u + 1 + 16);
    EXPECT_EQ(name.substr(0, 96), "-" + std::string(95, 'a'));
    EXPECT_EQ(name[96], '-');
    // The legacy name has a longer cut of its own, so the short form cannot be used to find a
    // legacy folder.
    EXPECT_EQ(path_slug(long_folder).size(), 120u);

    Store store;
    auto dirs = session_dirs_for_workspace(long_folder, store.root);
    ASSERT_EQ(dirs.size(), 2u);
    // The folder for new saves comes first and the legacy one second.
    EXPECT_EQ(dirs[0], store.folder_of(long_folder));
    EXPECT_EQ(dirs[1], store.root / "sessions" / path_slug(long_folder));
}

TEST(SessionFiles, limits_from_the_environment_fall_back_and_never_go_below_one)
{
    // Text that is no number gives the fallback of 100, and so does zero with either sign. Other
    // values below one are raised to 1, as is NaN, which does not count as unreadable. Fractions
    // above one are kept, and infinity is accepted as no limit.
    struct Case {
        std::optional<std::string> text;
        double limit;
    } cases[] = {
        { std::nullopt, 100 },
        { "0", 100 },
        { "-0", 100 },
        { "word", 100 },
        { "", 100 },
        { "3x", 100 },
        { "0.5", 1 },
        { "-3", 1 },
        { "NaN", 1 },
        { " 2 ", 2 },
        { "+7", 7 },
        { "1e1", 10 },
        { "2.5", 2.5 },
        { "inf", INFINITY },
        { "Infinity", INFINITY },
    };
    for (auto const& c : cases) {
        // Set anew for each case; an empty optional stands for a variable that is not set, which
        // is a different case from an empty text.
        ScopedEnv env("TAVO_MAX_SESSIONS", c.text);
        EXPECT_EQ(env_limit("TAVO_MAX_SESSIONS", 100), c.limit) << c.text.value_or("(unset)");
    }
}

TEST(SessionFiles, a_save_writes_the_pretty_form_through_a_temporary_file_and_stamps_the_record)
{
    Store store;
    // "old" is no real time, so the checks below can tell that the save replaced it in the
    // caller's own record.
    auto session = make_session("s-1", "/work/my app", "old");
    session.messages.push_back(make_message(records::MessageRole::User, "hi"));
    auto path = save_session(session, store.root, Prune::No);
    ASSERT_TRUE(path) << path.error().message;
    EXPECT_EQ(*path, store.folder_of("/work/my app") / "s-1.json");

    EXPECT_NE(session.meta.updated_at, "old");
    // The length of a UTC time with milliseconds, such as 2025-01-01T00:00:00.000Z.
    EXPECT_EQ(session.meta.updated_at.size(), 24u);
    EXPECT_TRUE(session.meta.updated_at.ends_with("Z"));

    std::string text = test_support::read_file_text(*path);
    // Compared with the record as it is after the save, so the new time has to be in the file as
    // well as in memory.
    EXPECT_EQ(text, records::session_file_text(session));
    EXPECT_TRUE(text.starts_with("{\n  \"meta\": {\n    \"id\": \"s-1\",\n")) << text;
    // The text ends at the closing brace, with no newline after it.
    EXPECT_TRUE(text.ends_with("\n    }\n  ]\n}")) << text;
    // A session without a summary leaves the member out instead of writing null.
    EXPECT_EQ(text.find("\"compaction\""), std::string::npos);

    // Only the session file stays; conversations are the user's alone.
    EXPECT_EQ(file_names(path->parent_path()), std::vector<std::string> { "s-1.json" });
    struct stat metadata { };
    ASSERT_EQ(::stat(path->c_str(), &metadata), 0);
    // The mode also carries the file type; the mask leaves the permission bits.
    EXPECT_EQ(metadata.st_mode & 0777, 0600u);

    auto loaded = load_session("s-1", store.root);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, session);
}

TEST(SessionFiles, an_id_that_is_no_session_id_never_reaches_the_file_system)
{
    Store store;
    // A file an escaping id would name, holding a session of that very id.
    auto escaping = make_session("../x", "/w");
    write_file_text(store.root / "sessions" / "x.json", records::session_file_text(escaping));
    // The path "sessions/w/../x.json" resolves only if "w" exists. Without this folder the load of
    // "../x" would fail even if the id were not checked.
    fs::create_directories(store.root / "sessions" / "w");

    // The last id has a zero byte in the middle and needs its length given. Passed on as a C
    // string it would be cut to "a", which is a valid id.
    for (std::string id : std::vector<std::string> { "../x", "a.b", "a/b", "", "a b", "é", std::string("a\0b", 3) }) {
        auto session = make_session(id, "/w");
        // Asks for pruning too, so that a refused save is also shown to leave the files already
        // there alone.
        auto saved = save_session(session, store.root, Prune::Yes);
        ASSERT_FALSE(saved) << id;
        EXPECT_EQ(saved.error().message, "invalid session id");
        EXPECT_EQ(saved.error().kind, ErrorKind::InvalidInput);
        EXPECT_FALSE(load_session(id, store.root)) << id;
        auto deleted = delete_session("/w", id, store.root);
        ASSERT_FALSE(deleted) << id;
        EXPECT_EQ(deleted.error().message, "invalid session id");
    }
    EXPECT_EQ(file_names(store.root), std::vector<std::string> { "sessions" });
    // Nothing was added or removed: the refused saves did not even create the folder for "/w".
    EXPECT_EQ(file_names(store.root / "sessions"), (std::vector<std::string> { "w", "x.json" }));
}

TEST(SessionFiles, an_existing_file_that_does_not_read_as_the_session_is_never_replaced_and_the_failure_is_logged)
{
    Store store;
    fs::path folder = store.folder_of("/w");
    // None of these reads as session s-1: the first breaks off in the middle of a value, the
    // second holds another id and the third has no content. Replacing such a file could destroy
    // something the program does not understand.
    struct Case {
        char const* what;
        std::string text;
    } cases[] = {
        { "a file of a newer form", R"({"meta":{"id":"s-1"},"messages":[],"future":)" },
        { "another session's file", records::session_file_text(make_session("other", "/w")) },
        { "an empty file", "" },
    };
    for (auto const& c : cases) {
        write_file_text(folder / "s-1.json", c.text);
        // Created inside the loop so that each case starts with no lines.
        LogCapture log;
        auto session = make_session("s-1", "/w");
        auto saved = save_session(session, store.root, Prune::No);
        ASSERT_FALSE(saved) << c.what;
        EXPECT_EQ(saved.error().kind, ErrorKind::AlreadyExists);
        EXPECT_EQ(test_support::read_file_text(folder / "s-1.json"), c.text) << c.what;
        // Checked before the hub store tries the same save, which could log a line of its own.
        ASSERT_EQ(log.lines.size(), 1u) << c.what;
        EXPECT_NE(log.lines[0].find("session s-1 was not saved"), std::string::npos) << log.lines[0];

        // The store the hub uses reports the same refusal.
        ProfileSessionStore hub_store(store.root);
        EXPECT_FALSE(hub_store.save(session, true)) << c.what;
    }
    // Its own earlier file is replaced as usual.
    fs::remove(folder / "s-1.json");
    // With the file gone the first save creates it and the second meets a file that reads as its
    // own session, which is no reason to refuse.
    auto session = make_session("s-1", "/w");
    ASSERT_TRUE(save_session(session, store.root, Prune::No));
    session.messages.push_back(make_message(records::MessageRole::User, "again"));
    ASSERT_TRUE(save_session(session, store.root, Prune::No));
    EXPECT_EQ(load_session("s-1", store.root)->messages.size(), 1u);
}

TEST(SessionFiles, a_file_replaced_after_this_process_saved_it_is_read_again_before_the_next_save)
{
    Store store;
    auto session = make_session("s-1", "/w");
    auto first = save_session(session, store.root, Prune::No);
    ASSERT_TRUE(first);
    // Saves of the unchanged file are not refused; another session's file written in its
    // place since is, however the replacement was made.
    ASSERT_TRUE(save_session(session, store.root, Prune::No));
    std::string const foreign = records::session_file_text(make_session("other", "/w"));
    // Writing in place keeps the same file and changes its content, while a rename puts a
    // different file under the old name. A check that noticed just one kind of change would
    // overwrite the foreign session in the other case.
    for (bool rename_in : { false, true }) {
        if (rename_in) {
            write_file_text(first->parent_path() / "swap.tmp", foreign);
            fs::rename(first->parent_path() / "swap.tmp", *first);
        } else {
            write_file_text(*first, foreign);
        }
        auto saved = save_session(session, store.root, Prune::No);
        ASSERT_FALSE(saved) << rename_in;
        EXPECT_EQ(saved.error().kind, ErrorKind::AlreadyExists);
        EXPECT_EQ(test_support::read_file_text(*first), foreign);
        // Removing the foreign file lets the next save through, and that save leaves a known good
        // file for the second pass.
        fs::remove(*first);
        ASSERT_TRUE(save_session(session, store.root, Prune::No));
    }
}

TEST(SessionFiles, a_failed_write_keeps_the_earlier_file_and_is_logged)
{
    {
        Store store;
        // A plain file stands where a folder is needed, so the session's folder cannot be created.
        // On Linux this is ENOTDIR, number 20.
        write_file_text(store.root / "sessions", "not a folder");
        LogCapture log;
        auto session = make_session("s-1", "/w");
        auto saved = save_session(session, store.root, Prune::No);
        ASSERT_FALSE(saved);
        EXPECT_NE(saved.error().message.find("(os error 20)"), std::string::npos) << saved.error().message;
        EXPECT_EQ(log.lines.size(), 1u);
    }
    Store store;
    auto session = make_session("s-1", "/w");
    ASSERT_TRUE(save_session(session, store.root, Prune::No));
    fs::path folder = store.folder_of("/w");
    std::string before = test_support::read_file_text(folder / "s-1.json");

    // A file size limit below the new text makes the write itself fail, for root too.
    LogCapture log;
    // Takes the new text well past the limit of 1024 bytes set below.
    session.messages.push_back(make_message(records::MessageRole::User, std::string(4096, 'x')));
    // Runs in a lambda so that the limit and the signal handler are back in place before any
    // assertion. Test output may itself go to a file, and the limit would hold for that too.
    auto saved = [&] {
        struct rlimit old_limit { };
        ::getrlimit(RLIMIT_FSIZE, &old_limit);
        // Going over the limit raises SIGXFSZ, which ends the process by default. When it is
        // ignored, the write returns EFBIG instead, number 27 on Linux.
        auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = old_limit;
        // Lowers the soft limit alone. A process without privileges may raise that again up to the
        // hard limit, but could not raise a lowered hard limit.
        small.rlim_cur = 1024;
        ::setrlimit(RLIMIT_FSIZE, &small);
        auto result = save_session(session, store.root, Prune::No);
        ::setrlimit(RLIMIT_FSIZE, &old_limit);
        std::signal(SIGXFSZ, old_handler);
        return result;
    }();
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.error().message.find("(os error 27)"), std::string::npos) << saved.error().message;
    // The temporary file is named by the file and random digits, beside it.
    EXPECT_NE(saved.error().message.find("/.s-1.json."), std::string::npos) << saved.error().message;
    EXPECT_EQ(test_support::read_file_text(folder / "s-1.json"), before);
    // The temporary file has to be gone as well, not just the earlier file unharmed.
    EXPECT_EQ(file_names(folder), std::vector<std::string> { "s-1.json" });
    EXPECT_EQ(log.lines.size(), 1u);
}

TEST(SessionFiles, crafted_files_do_not_load_and_lenient_members_do)
{
    // Builds a session file from raw JSON pieces. meta_extra goes inside "meta" and tail after
    // "messages", so both have to bring their own leading comma; messages is a complete JSON
    // value.
    auto file = [](std::string const& meta_extra, std::string const& messages, std::string const& tail = "") {
        return R"({"meta":{"id":"s-1","cwd":"/w","model":"m","createdAt":"c","updatedAt":"u")" + meta_extra
            + R"(},"messages":)" + messages + tail + "}";
    };
    // The rule behind the table: unknown members and a "compaction" of the wrong shape are passed
    // over, but a known member of a message with the wrong type, a repeated member or a missing
    // required one refuses the whole file. Leniency needs valid JSON, so a syntax error inside
    // "compaction" still fails. After the value only JSON's own white space may follow, which a
    // form feed is not. The 5000 brackets are balanced, so it is their depth that is refused.
    struct Case {
        char const* what;
        std::string text;
        bool loads;
    } cases[] = {
        { "a plain session", file("", "[]"), true },
        { "trailing white space", file("", "[]") + " \t\r\n", true },
        { "a role written as an object", file("", R"([{"role":{"tool":null},"content":"x"}])"), true },
        { "a message without content", file("", R"([{"role":"user"}])"), true },
        { "an unknown member", file(R"(,"future":1)", "[]"), true },
        { "compaction as a string", file("", "[]", R"(,"compaction":"x")"), true },
        { "compaction null", file("", "[]", R"(,"compaction":null)"), true },
        { "compaction without messageCount", file("", "[]", R"(,"compaction":{"summary":"s"})"), true },
        { "meta without updatedAt", R"({"meta":{"id":"s-1","cwd":"/w","model":"m","createdAt":"c"},"messages":[]})",
            true },
        { "role User", file("", R"([{"role":"User","content":"x"}])"), false },
        { "content null", file("", R"([{"role":"user","content":null}])"), false },
        { "inputTokens 12.0", file("", R"([{"role":"user","content":"x","usage":{"inputTokens":12.0}}])"), false },
        { "inputTokens -1", file("", R"([{"role":"user","content":"x","usage":{"inputTokens":-1}}])"), false },
        { "tool arguments as an object",
            file("", R"([{"role":"assistant","toolCalls":[{"id":"1","name":"bash","arguments":{}}]}])"), false },
        { "meta without createdAt", R"({"meta":{"id":"s-1","cwd":"/w","model":"m"},"messages":[]})", false },
        { "no messages", R"({"meta":{"id":"s-1","cwd":"/w","model":"m","createdAt":"c"}})", false },
        { "messages twice", file("", "[]", R"(,"messages":[])"), false },
        { "an id twice", file(R"(,"id":"s-1")", "[]"), false },
        { "a syntax error inside compaction", file("", "[]", R"(,"compaction":{"summary":})"), false },
        { "text after the value", file("", "[]") + " x", false },
        { "a form feed after the value", file("", "[]") + "\f", false },
        { "nesting beyond the reader's depth",
            file("", "[]", R"(,"compaction":)" + std::string(5000, '[') + std::string(5000, ']')), false },
        { "not JSON at all", "\x89PNG", false },
    };
    Store store;
    ProfileSessionStore hub_store(store.root);
    for (auto const& c : cases) {
        write_file_text(store.folder_of("/w") / "s-1.json", c.text);
        EXPECT_EQ(load_session("s-1", store.root).has_value(), c.loads) << c.what;
        auto loaded = hub_store.load("s-1");
        ASSERT_TRUE(loaded) << c.what;
        // The outer result tells whether the store worked and the inner optional whether there was
        // a session. A file that does not load is no error of the store, just an empty optional.
        EXPECT_EQ(loaded->has_value(), c.loads) << c.what;
    }
}

TEST(SessionFiles, what_is_not_a_small_regular_file_is_not_read)
{
    Store store;
    fs::path folder = store.folder_of("/w");
    fs::create_directories(folder);
    // A FIFO would block a plain open until a writer came.
    ASSERT_EQ(::mkfifo((folder / "fifo.json").c_str(), 0600), 0);
    EXPECT_FALSE(load_session("fifo", store.root));

    // A folder can carry the name of a session file too.
    fs::create_directories(folder / "dir.json");
    EXPECT_FALSE(load_session("dir", store.root));

    // A sparse file past the limit is refused without reading it.
    {
        std::ofstream(folder / "big.json");
    }
    // One byte past the limit. Growing the file this way leaves a hole, so the test needs hardly
    // any disk space.
    fs::resize_file(folder / "big.json", MAX_SESSION_FILE_BYTES + 1);
    EXPECT_FALSE(load_session("big", store.root));

    // The target is a small regular file outside "sessions", so the session can be found only by
    // following the link.
    auto real = write_session(store.root / "elsewhere", make_session("link", "/w"));
    fs::create_symlink(real, folder / "link.json");
    EXPECT_TRUE(load_session("link", store.root));

    // The one session is the linked one. Listing goes over the FIFO, the folder and the large file
    // as well and must neither stop nor block at them.
    EXPECT_EQ(list_sessions("/w", store.root).size(), 1u);
}

TEST(SessionFiles, a_session_loads_from_any_working_folder_but_lists_only_under_its_own)
{
    Store store;
    auto session = make_session("s-1", "/w/one");
    ASSERT_TRUE(save_session(session, store.root, Prune::No));
    EXPECT_TRUE(load_session("s-1", store.root));
    EXPECT_EQ(ids_of(list_sessions("/w/one", store.root)), std::vector<std::string> { "s-1" });
    // Another spelling of the same working folder gives the same key, and so the same list.
    EXPECT_EQ(ids_of(list_sessions("/W/One/", store.root)), std::vector<std::string> { "s-1" });
    EXPECT_TRUE(list_sessions("/w/two", store.root).empty());
    EXPECT_FALSE(load_session("s-2", store.root));
    EXPECT_TRUE(list_sessions("/w/one", store.root / "missing").empty());

    // A file under the id's name whose content is another session is not that session.
    write_session(store.folder_of("/w/two"), make_session("s-3", "/w/two"));
    // The file is now called s-4.json but still holds the id s-3.
    fs::rename(store.folder_of("/w/two") / "s-3.json", store.folder_of("/w/two") / "s-4.json");
    EXPECT_FALSE(load_session("s-4", store.root));
}

TEST(SessionFiles, sessions_list_latest_first_and_an_id_in_both_folders_once)
{
    Store store;
    std::string cwd = "/w/my app";
    // Session "a" lies in both folders with different times. The legacy copy is the later one, so
    // its meta must win although its folder comes second.
    write_session(store.folder_of(cwd), make_session("a", cwd, "2025-01-02"));
    write_session(store.folder_of(cwd), make_session("b", cwd, "2025-01-01"));
    write_session(store.legacy_of(cwd), make_session("a", cwd, "2025-01-03"));
    write_session(store.legacy_of(cwd), make_session("c", cwd, "2025-01-05"));
    // The legacy folder is shared with "my_app", whose sessions are not listed.
    write_session(store.legacy_of(cwd), make_session("d", "/w/my_app", "2025-01-09"));
    // Neither is a file that is no session, nor the temporary file of a save.
    write_file_text(store.folder_of(cwd) / "e.json", "{");
    write_file_text(store.folder_of(cwd) / ".f.1.x.tmp", records::session_file_text(make_session("f", cwd, "2025-02")));

    auto listed = list_sessions(cwd, store.root);
    // By updated_at: c on 01-05, a on 01-03, b on 01-01. Had "d" or "f" been listed, their later
    // dates would have put them in front.
    EXPECT_EQ(ids_of(listed), (std::vector<std::string> { "c", "a", "b" }));
    EXPECT_EQ(listed[1].updated_at, "2025-01-03");
}

TEST(SessionFiles, recent_sessions_follow_the_file_times_across_working_folders)
{
    Store store;
    // Sets the file time last, since writing the file would set it to now. The optional name gives
    // the file one that does not follow from the id.
    auto put = [&](fs::path const& folder, records::PersistedSession const& session, double age_days,
                   std::string name = "") {
        auto file = write_session(folder, session);
        if (!name.empty()) {
            fs::rename(file, folder / name);
            file = folder / name;
        }
        set_mtime(file, days_ago(age_days));
    };
    put(store.folder_of("/a"), make_session("a1", "/a"), 1);
    put(store.folder_of("/a"), make_session("a2", "/a"), 3);
    put(store.folder_of("/b"), make_session("b1", "/b"), 2);
    // This file and "nocwd" are newer than a2 and b1, so they would show up near the front if a
    // hidden name or an empty working folder did not rule them out.
    put(store.folder_of("/b"), make_session("hidden", "/b"), 0, ".hidden.json");
    put(store.folder_of("/b"), make_session("nocwd", ""), 0.5);
    put(store.legacy_of("/a"), make_session("a1", "/a"), 0.2);

    // a1 has two files, 0.2 days and 1 day old, and is listed once; b1 at 2 days and a2 at 3 days
    // follow.
    EXPECT_EQ(ids_of(list_recent_sessions(store.root, 10)), (std::vector<std::string> { "a1", "b1", "a2" }));
    // The limit counts sessions, not files: the two files of a1 must not use up both places.
    EXPECT_EQ(ids_of(list_recent_sessions(store.root, 2)), (std::vector<std::string> { "a1", "b1" }));
    EXPECT_TRUE(list_recent_sessions(store.root, 0).empty());
    EXPECT_TRUE(list_recent_sessions(store.root / "missing", 5).empty());
}

TEST(SessionFiles, delete_removes_only_files_that_hold_the_session_of_that_working_folder)
{
    Store store;
    std::string cwd = "/w/my app";
    write_session(store.folder_of(cwd), make_session("a", cwd));
    write_session(store.legacy_of(cwd), make_session("a", cwd));
    // "my_app" shares the legacy folder; its session of the same id stays.
    write_session(store.legacy_of(cwd), make_session("b", "/w/my_app"));
    write_session(store.folder_of(cwd), make_session("c", cwd));
    // x.json now holds session "c", so neither its name nor its content alone makes it session
    // "x".
    fs::rename(store.folder_of(cwd) / "c.json", store.folder_of(cwd) / "x.json");

    // The result says whether anything was removed. One call takes the copies from both folders.
    EXPECT_EQ(delete_session(cwd, "a", store.root), true);
    EXPECT_FALSE(fs::exists(store.folder_of(cwd) / "a.json"));
    EXPECT_FALSE(fs::exists(store.legacy_of(cwd) / "a.json"));
    // Having nothing to delete is not an error, unlike an id that is not valid.
    EXPECT_EQ(delete_session(cwd, "a", store.root), false);
    EXPECT_EQ(delete_session(cwd, "b", store.root), false);
    EXPECT_TRUE(fs::exists(store.legacy_of(cwd) / "b.json"));
    EXPECT_EQ(delete_session(cwd, "x", store.root), false);
    EXPECT_TRUE(fs::exists(store.folder_of(cwd) / "x.json"));
    // The same file that stayed above goes once its own working folder asks for it.
    EXPECT_EQ(delete_session("/w/my_app", "b", store.root), true);
}

TEST(SessionRetention, the_newest_files_up_to_the_maximum_stay)
{
    // The file just saved counts towards the maximum: with 2, it and old1 stay. A maximum of 0.5
    // is raised to 1. Zero, a word and an unset variable give the fallback, which is large enough
    // for the four files.
    struct Case {
        std::optional<std::string> max;
        std::vector<std::string> left;
    } cases[] = {
        { "2", { "new.json", "old1.json" } },
        { "0.5", { "new.json" } },
        { "0", { "new.json", "old1.json", "old2.json", "old3.json" } },
        { "many", { "new.json", "old1.json", "old2.json", "old3.json" } },
        { std::nullopt, { "new.json", "old1.json", "old2.json", "old3.json" } },
    };
    for (auto const& c : cases) {
        Store store;
        ScopedEnv max("TAVO_MAX_SESSIONS", c.max);
        // Unset, so that a value in the environment of the test run cannot remove files by age and
        // blur the count.
        ScopedEnv days("TAVO_RETENTION_DAYS", std::nullopt);
        for (int i = 1; i <= 3; ++i) {
            auto file = write_session(store.folder_of("/w"), make_session("old" + std::to_string(i), "/w"));
            // old1 is one day old and old3 three, so a higher number goes first.
            set_mtime(file, days_ago(i));
        }
        auto session = make_session("new", "/w");
        ASSERT_TRUE(save_session(session, store.root, Prune::Yes));
        EXPECT_EQ(file_names(store.folder_of("/w")), c.left) << c.max.value_or("(unset)");
    }
}

TEST(SessionRetention, old_files_go_but_files_dated_before_1970_and_unpruned_saves_stay)
{
    Store store;
    ScopedEnv max("TAVO_MAX_SESSIONS", "1");
    ScopedEnv days("TAVO_RETENTION_DAYS", "30");
    fs::path folder = store.folder_of("/w");
    // A negative time, 200 days before 1970. Such a date says nothing useful about the file's age,
    // so neither limit may remove it.
    set_mtime(write_session(folder, make_session("ancient", "/w")), -86400 * 200);
    set_mtime(write_session(folder, make_session("old", "/w")), days_ago(2));

    auto session = make_session("new", "/w");
    // The maximum is already 1, yet three files remain, because this save does not prune.
    ASSERT_TRUE(save_session(session, store.root, Prune::No));
    EXPECT_EQ(file_names(folder), (std::vector<std::string> { "ancient.json", "new.json", "old.json" }));

    ASSERT_TRUE(save_session(session, store.root, Prune::Yes));
    // "old" is 2 days old and within the 30 days, so it went by the count. "ancient" stayed and
    // did not take the single place from "new".
    EXPECT_EQ(file_names(folder), (std::vector<std::string> { "ancient.json", "new.json" }));

    // Sets the same variable a second time in the same scope. Guards end in reverse order, so the
    // first value comes back before the original one.
    ScopedEnv many("TAVO_MAX_SESSIONS", "100");
    set_mtime(write_session(folder, make_session("month", "/w")), days_ago(31));
    set_mtime(write_session(folder, make_session("week", "/w")), days_ago(7));
    ASSERT_TRUE(save_session(session, store.root, Prune::Yes));
    // With room for 100 files, age alone decides: 31 days is over the limit of 30 and 7 days is
    // under it.
    EXPECT_EQ(file_names(folder), (std::vector<std::string> { "ancient.json", "new.json", "week.json" }));

    // The limit now falls far below the 7 days of "week", while "new" is written again by this
    // very save.
    ScopedEnv half_day("TAVO_RETENTION_DAYS", "0.5");
    ASSERT_TRUE(save_session(session, store.root, Prune::Yes));
    EXPECT_EQ(file_names(folder), (std::vector<std::string> { "ancient.json", "new.json" }));
}

TEST(SessionRetention, pruning_leaves_other_working_folders_that_share_the_legacy_slug_alone)
{
    Store store;
    ScopedEnv max("TAVO_MAX_SESSIONS", "1");
    ScopedEnv days("TAVO_RETENTION_DAYS", std::nullopt);
    // "my app", "my_app" and "my-app" all slug to "-w-my-app".
    fs::path legacy = store.legacy_of("/w/my app");
    // The rest of the test means something only if the three working folders really share this
    // folder, so it stops here if they do not.
    ASSERT_EQ(legacy, store.legacy_of("/w/my_app"));
    ASSERT_EQ(legacy, store.legacy_of("/w/my-app"));
    // The three files have the same age, so what decides between them is the working folder named
    // inside each.
    set_mtime(write_session(legacy, make_session("space", "/w/my app")), days_ago(1));
    set_mtime(write_session(legacy, make_session("underscore", "/w/my_app")), days_ago(1));
    set_mtime(write_session(legacy, make_session("hyphen", "/w/my-app")), days_ago(1));
    // Its session cannot be read, so it cannot be shown to belong to this working folder and has
    // to stay.
    write_file_text(legacy / "broken.json", "{");
    // The other working folders' own folders are never visited.
    set_mtime(write_session(store.folder_of("/w/my_app"), make_session("mine", "/w/my_app")), days_ago(1));

    auto session = make_session("new", "/w/my app");
    ASSERT_TRUE(save_session(session, store.root, Prune::Yes));
    // With a maximum of 1, "new" takes the single place although it lies in the other folder: the
    // two folders of a working folder are counted together, and "space" goes.
    EXPECT_EQ(file_names(legacy), (std::vector<std::string> { "broken.json", "hyphen.json", "underscore.json" }));
    EXPECT_EQ(file_names(store.folder_of("/w/my_app")), std::vector<std::string> { "mine.json" });
    EXPECT_EQ(file_names(store.folder_of("/w/my app")), std::vector<std::string> { "new.json" });
}
