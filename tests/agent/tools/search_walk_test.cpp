/*
 * Checks two ways of walking a folder: a file-name walk that returns glob hits with relative paths
 * and times, and a content walk that calls back for each entry it visits. The fixture builds small
 * trees in a workspace folder, runs either walk through a short helper and compares plain lists of
 * relative paths. The two are held to different rules: the first lists hidden and git-ignored
 * files breadth-first, the second leaves them out and goes depth-first in byte order. The glob
 * translation and the ignore-file parser are also tested by themselves, the parser against the
 * installed git.
 */
#include "agent/tools/search_walk.h"

#include "file_tool_fixture.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <string>
#include <sys/wait.h>
#include <vector>

using namespace zephrin::agent;
namespace fs = std::filesystem;

namespace {

class SearchWalk : public FileToolTest {
protected:
    // The name hides the base class's method, so the call inside must be qualified. Unqualified,
    // it would pick this method again, because a path converts to a string on POSIX, and recurse
    // without end.
    void write(std::string const& rel, std::string const& content = "x\n") const
    {
        FileToolTest::write(ws() / rel, content);
    }
    // Counts back from now in the file system's own clock, so a test gets a known order of times
    // without sleeping between writes.
    void set_age(std::string const& rel, int seconds_ago) const
    {
        fs::last_write_time(ws() / rel, fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
    }

    // An empty root stands for the workspace. The collector's order is kept, so tests about order
    // see it as it came, and the others pass the list through sorted().
    std::vector<std::string> glob(std::string_view pattern, std::string const& root = {}) const
    {
        std::vector<std::string> paths;
        for (auto const& hit : glob_collect_files(root.empty() ? ws().string() : root, pattern))
            paths.push_back(hit.rel_path);
        return paths;
    }
    // Byte order, so a dot comes before letters and upper case before lower case; expected lists
    // must be written that way.
    static std::vector<std::string> sorted(std::vector<std::string> paths)
    {
        std::sort(paths.begin(), paths.end());
        return paths;
    }

    // What the content walker visits, relative to the workspace ("" for the root).
    std::vector<std::string> walk(std::optional<std::string> const& user_glob = {}, std::string const& root = {}) const
    {
        // Must not end in a slash, because the callback cuts this length plus one separator off
        // each path. With a start of "/w", the entry "/w/src/a.ts" is cut at 3 and gives
        // "src/a.ts"; the start itself is not longer than its own length and gives "".
        std::string start = root.empty() ? ws().string() : root;
        auto walker = ContentWalker::create(start, user_glob);
        EXPECT_TRUE(walker.has_value());
        std::vector<std::string> visited;
        walker->walk({}, [&](WalkEntry const& entry) {
            std::string path(entry.path);
            visited.push_back(path.size() > start.size() ? path.substr(start.size() + 1) : "");
            return WalkStep::Continue;
        });
        return visited;
    }

    static bool contains(std::vector<std::string> const& list, std::string const& item)
    {
        return std::find(list.begin(), list.end(), item) != list.end();
    }

    // Makes the folder a repository, which some of the ignore rules depend on. The single quotes
    // keep a path with spaces in one piece, and the ASSERT needs this helper to return void.
    void git_init(std::string const& rel = ".") const
    {
        std::string command = "git init -q '" + (ws() / rel).string() + "' >/dev/null 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
};

} // namespace

TEST(GlobToRegex, the_glob_dialect_knows_only_stars_and_question_marks)
{
    struct Case {
        std::string glob;
        std::string path;
        bool matches;
    };
    Case const cases[] = {
        { "*.ts", "a.ts", true },
        { "*.ts", "x/y/a.ts", true },
        { "**/*.ts", "a.ts", true },
        { "src/**/config.*", "src/config.json", true },
        { "src/**/config.*", "src/a/b/config.ts", true },
        { "src/**/config.*", "x/src/config.ts", false },
        { "*", "deep/er/file", true },
        { "**", "deep/er/file", true },
        { "?.ts", "ab.ts", false },
        { "a?c", "a/c", false },
        { "**/*.ts", "A.TS", false },
        { "*.{ts,js}", "a.ts", false },
        { "*.{ts,js}", "a.{ts,js}", true },
        { "!*.[ch]", "x/!a.[ch]", true },
        { "./a.ts", "a.ts", false },
        { "/a.ts", "a.ts", false },
        { "src\\a.ts", "src/a.ts", false },
        { "", "a", false },
        { "é*.txt", "dir/éa.txt", true },
    };
    for (auto const& c : cases) {
        auto regex = glob_to_regex(c.glob);
        // FullMatch needs the whole path to match, so a regex that only fits a part of it counts
        // as no match.
        EXPECT_EQ(RE2::FullMatch(c.path, *regex), c.matches) << c.glob << " on " << c.path;
    }
}

TEST_F(SearchWalk, the_file_name_walk_skips_build_folders_and_credentials_but_sees_hidden_and_ignored_files)
{
    // With a repository in place the .gitignore below would count for git, so gen/a.ts in the
    // result shows that this walk does not follow it.
    git_init();
    write(".gitignore", "gen/\n");
    // Folder names are compared with case: build is skipped and Build is kept. Credential names
    // are not: .ENV goes the way of .env. Both spellings exist side by side, so the test needs a
    // case-sensitive file system.
    for (auto rel :
        { "node_modules/a.ts", "dist/a.ts", "build/a.ts", "target/a.ts", ".ssh/a.ts", "x/.aws/a.ts", ".env", ".ENV",
            "key.pem", "Build/a.ts", "Node_Modules/a.ts", ".hidden.ts", "gen/a.ts", ".env.example", "src/a.ts" })
        write(rel);
    auto found = sorted(glob("*"));
    // The list is compared whole, so the .git folder that git_init made must be absent from the
    // hits too.
    std::vector<std::string> expected { ".env.example", ".gitignore", ".hidden.ts", "Build/a.ts", "Node_Modules/a.ts",
        "gen/a.ts", "src/a.ts" };
    EXPECT_EQ(found, expected);
}

TEST_F(SearchWalk, the_file_name_walk_lists_links_without_entering_them)
{
    write("real/a.ts");
    fs::create_directories(outside());
    std::ofstream(outside() / "b.ts") << "x";
    // One folder link stays inside the workspace and one leads out of it, so the result does not
    // hang on where the target lies. Each is a hit under its own name, and nothing appears below
    // it.
    fs::create_directory_symlink(ws() / "real", ws() / "linked");
    fs::create_directory_symlink(outside(), ws() / "escape");
    fs::create_symlink(outside() / "b.ts", ws() / "b.ts");
    EXPECT_EQ(sorted(glob("*")), (std::vector<std::string> { "b.ts", "escape", "linked", "real/a.ts" }));
}

TEST_F(SearchWalk, hits_are_newest_first_with_ties_in_walk_order_and_unknown_times_last)
{
    write("old.ts");
    write("new.ts");
    write("d/mid.ts");
    set_age("old.ts", 300);
    set_age("new.ts", 10);
    set_age("d/mid.ts", 100);
    // The target does not exist, so there is no time to read. The hit is kept with a time of 0,
    // which puts it behind every dated one.
    fs::create_symlink(ws() / "missing", ws() / "dangling.ts");
    auto hits = glob_collect_files(ws().string(), "*.ts");
    ASSERT_EQ(hits.size(), 4u);
    EXPECT_EQ(hits[0].rel_path, "new.ts");
    EXPECT_EQ(hits[1].rel_path, "d/mid.ts");
    EXPECT_EQ(hits[2].rel_path, "old.ts");
    EXPECT_EQ(hits[3].rel_path, "dangling.ts");
    EXPECT_EQ(hits[3].modified_ms, 0);
    // A time today is about 1.7e9 in seconds and 1.7e12 in milliseconds since 1970, so this bound
    // tells the two units apart.
    EXPECT_GT(hits[0].modified_ms, 1e12);

    // Equal times: the breadth-first order stands, root before the folder below it.
    write("t/z.md");
    // Written after t/z.md, whose time is then set to this file's. Neither the order of writing
    // nor the time can put y.md first, only the walk order can.
    write("y.md");
    auto same = fs::last_write_time(ws() / "y.md");
    fs::last_write_time(ws() / "t/z.md", same);
    auto tied = glob_collect_files(ws().string(), "*.md");
    ASSERT_EQ(tied.size(), 2u);
    EXPECT_EQ(tied[0].rel_path, "y.md");
    EXPECT_EQ(tied[1].rel_path, "t/z.md");
}

TEST_F(SearchWalk, the_file_name_walk_reads_the_folder_it_started_and_then_stops_past_800_hits)
{
    for (int i = 0; i < 799; ++i)
        write("f" + std::to_string(i) + ".txt", "");
    for (int i = 0; i < 50; ++i)
        write("a/g" + std::to_string(i) + ".txt", "");
    write("a/b/late.txt", "");
    // The root gives 799 hits, still under the limit, so folder a is read and all its 50 files
    // count: 849. Now the limit is passed and a/b is not read, which leaves late.txt out. The
    // limit is looked at between folders, not within one.
    EXPECT_EQ(glob("*.txt").size(), 849u);
}

TEST_F(SearchWalk, the_file_name_walk_reads_folders_to_depth_14_only)
{
    std::string folder;
    for (int depth = 1; depth <= 15; ++depth) {
        // Grows by one level each round, "d1/", then "d1/d2/", so file fN lies N folders below the
        // root and the variable ends up naming the deepest folder.
        folder += "d" + std::to_string(depth) + "/";
        write(folder + "f" + std::to_string(depth) + ".txt");
    }
    auto found = glob("*.txt");
    // Files f1 to f14 are found; the root itself holds no file, and the folder at depth 15 is not
    // read.
    EXPECT_EQ(found.size(), 14u);
    EXPECT_FALSE(contains(found, folder + "f15.txt"));
}

TEST_F(SearchWalk, a_file_as_root_gives_the_file_name_walk_nothing_and_the_content_walk_the_file_alone)
{
    // The name is hidden, looks like a credential and does not match "*.ts", yet the content walk
    // visits it: a root that is named directly is not filtered.
    write(".hidden.env.pem", "x");
    EXPECT_TRUE(glob("*", (ws() / ".hidden.env.pem").string()).empty());
    EXPECT_EQ(walk(std::string("*.ts"), (ws() / ".hidden.env.pem").string()), (std::vector<std::string> { "" }));
}

TEST_F(SearchWalk, the_content_walk_goes_depth_first_in_byte_order)
{
    write("a.ts");
    write("B/x.ts");
    write("b.ts");
    // "B" is byte 0x42 and "a" is 0x61, so the folder and its content come before a.ts.
    EXPECT_EQ(walk(), (std::vector<std::string> { "", "B", "B/x.ts", "a.ts", "b.ts" }));
}

TEST_F(SearchWalk, the_content_walk_drops_hidden_ignored_build_and_credential_entries)
{
    git_init();
    // The last matching line wins, so keep.log comes back after "*.log" has dropped it.
    write(".gitignore", "gen/\n*.log\n!keep.log\n");
    // The leading slash ties the rule to the folder of its own file: sub/local.txt is dropped
    // while local.txt at the root stays.
    write("sub/.gitignore", "/local.txt\n");
    write(".ignore", "scratch\n");
    for (auto rel : { "gen/a.ts", "a.log", "keep.log", "sub/local.txt", "local.txt", "scratch/x", ".hidden",
             ".env.example", ".ENV", "node_modules/m.js", "Build/b.ts", "x/key.pem", "src/a.ts" })
        write(rel);
    auto found = walk();
    for (auto kept : { "keep.log", "local.txt", "Build/b.ts", "src/a.ts" })
        EXPECT_TRUE(contains(found, kept)) << kept;
    for (auto dropped : { "gen", "gen/a.ts", "a.log", "sub/local.txt", "scratch", ".hidden", ".env.example", ".ENV",
             "node_modules", "x/key.pem", ".git", ".gitignore" })
        EXPECT_FALSE(contains(found, dropped)) << dropped;
}

TEST_F(SearchWalk, gitignore_outside_a_repository_is_not_read_but_ignore_files_and_parents_are)
{
    // No repository exists yet, so this file has no effect and a.txt is visited. The .ignore file
    // one folder above the walk's root needs no repository and drops b.txt.
    write("proj/.gitignore", "a.txt\n");
    write("proj/a.txt");
    write(".ignore", "b.txt\n");
    write("proj/b.txt");
    auto found = walk({}, (ws() / "proj").string());
    EXPECT_TRUE(contains(found, "a.txt"));
    EXPECT_FALSE(contains(found, "b.txt"));

    // Inside a repository the parent folder's .gitignore counts for a root below it.
    git_init();
    write(".gitignore", "proj/a.txt\n");
    EXPECT_FALSE(contains(walk({}, (ws() / "proj").string()), "a.txt"));
}

TEST_F(SearchWalk, the_user_glob_selects_files_enters_folders_and_loses_to_the_exclusions)
{
    git_init();
    write(".gitignore", "ignored.ts\n");
    for (auto rel :
        { "src/a.ts", "src/readme.md", "ignored.ts", ".hidden/h.ts", ".ssh/k.ts", "deep/.aws/c.ts", ".env" })
        write(rel);
    // ignored.ts is visited although .gitignore names it, so a matching user glob beats the ignore
    // files. The folder src does not match either, but it has to be entered to reach a.ts.
    auto ts = walk(std::string("*.ts"));
    for (auto kept : { "src", "src/a.ts", "ignored.ts" })
        EXPECT_TRUE(contains(ts, kept)) << kept;
    // A hidden folder that the glob does not match stays hidden.
    for (auto dropped : { "src/readme.md", ".hidden", ".ssh", ".ssh/k.ts", "deep/.aws", "deep/.aws/c.ts" })
        EXPECT_FALSE(contains(ts, dropped)) << dropped;

    // This glob matches the hidden folder's name too, which opens it. The credential entries stay
    // out whatever the glob says.
    auto everything = walk(std::string("*"));
    EXPECT_TRUE(contains(everything, ".hidden"));
    EXPECT_TRUE(contains(everything, ".hidden/h.ts"));
    EXPECT_FALSE(contains(everything, ".ssh"));
    EXPECT_FALSE(contains(everything, ".env"));

    // Braces are alternatives in this walk, unlike in glob_to_regex, where they are plain
    // characters.
    auto braces = walk(std::string("*.{md,ts}"));
    EXPECT_TRUE(contains(braces, "src/readme.md"));
    EXPECT_TRUE(contains(braces, "src/a.ts"));
}

TEST_F(SearchWalk, the_content_walk_never_enters_links)
{
    write("real/a.ts");
    fs::create_directory_symlink(ws() / "real", ws() / "linked");
    auto found = walk();
    EXPECT_TRUE(contains(found, "linked"));
    EXPECT_FALSE(contains(found, "linked/a.ts"));
}

TEST_F(SearchWalk, a_fired_token_ends_the_content_walk_before_the_next_entry_and_says_so)
{
    write("a.ts");
    write("b.ts");
    write("c.ts");
    auto walker = ContentWalker::create(ws().string(), std::nullopt);
    ASSERT_TRUE(walker.has_value());
    std::stop_source stop;
    std::vector<std::string> visited;
    auto end = walker->walk(stop.get_token(), [&](WalkEntry const& entry) {
        visited.emplace_back(entry.path);
        // The first call is for the root and the second for a.ts. The callback still answers
        // Continue, so only the token can end the walk.
        if (visited.size() == 2)
            stop.request_stop();
        return WalkStep::Continue;
    });
    EXPECT_EQ(end, WalkEnd::Cancelled);
    EXPECT_EQ(visited, (std::vector<std::string> { ws().string(), (ws() / "a.ts").string() }));
    // A walk without a token sees the root and all three files, which shows that the two entries
    // above were a walk cut short.
    EXPECT_EQ(walk().size(), 4u);
}

TEST(ContentWalkerCreate, an_unusable_user_glob_is_refused_with_its_text)
{
    auto walker = ContentWalker::create("/tmp", std::string("{a,b"));
    // Only the start of the message is compared; what follows the colon is the reason for the
    // refusal.
    ASSERT_FALSE(walker.has_value());
    // The grep tool reports the message to the model after "[error] ".
    EXPECT_TRUE(walker.error().message.starts_with("invalid glob {a,b: ")) << walker.error().message;
    EXPECT_EQ(walker.error().kind, zephrin::ErrorKind::InvalidInput);
    auto bracket = ContentWalker::create("/tmp", std::string("[ab"));
    ASSERT_FALSE(bracket.has_value());
    EXPECT_TRUE(bracket.error().message.starts_with("invalid glob [ab: ")) << bracket.error().message;
}

// git itself is the oracle for the rules: every path below is asked of `git check-ignore`
// and of our rules.
TEST_F(SearchWalk, ignore_rules_decide_as_git_check_ignore_does)
{
    if (std::system("git --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "git is not installed";
    git_init();
    // In the C++ string "\\#hash" is the rule \#hash, a name that begins with "#" rather than a
    // comment. The backslash before the trailing space keeps that space in the name, where git
    // would otherwise trim it.
    std::string const rules = "*.log\n!keep.log\n/rooted.txt\ngen/\ndocs/**/draft.md\na/**\n"
                              "[bc]at.txt\n?x.txt\n\\#hash\nname with space\\ \n# comment\nsub/deep.txt\n"
                              "**/anywhere.txt\nonly_dir/\n*.tmp/\n";
    write(".gitignore", rules);
    struct Case {
        std::string path;
        bool is_folder;
    };
    // Names such as gen, only_dir and z.tmp come up both as a folder and as a file, since a rule
    // ending in a slash holds for folders only.
    std::vector<Case> const cases {
        { "x.log", false },
        { "d/y.log", false },
        { "keep.log", false },
        { "d/keep.log", false },
        { "rooted.txt", false },
        { "d/rooted.txt", false },
        { "gen", true },
        { "d/gen", true },
        { "gen", false },
        { "docs/draft.md", false },
        { "docs/x/y/draft.md", false },
        { "a/b/c", false },
        { "a", true },
        { "bat.txt", false },
        { "cat.txt", false },
        { "dat.txt", false },
        { "ax.txt", false },
        { "abx.txt", false },
        { "#hash", false },
        { "name with space ", false },
        { "sub/deep.txt", false },
        { "x/sub/deep.txt", false },
        { "q/r/anywhere.txt", false },
        { "only_dir", false },
        { "only_dir", true },
        { "z.tmp", true },
        { "z.tmp", false },
    };
    auto parsed = IgnoreRules::parse(rules);
    for (auto const& c : cases) {
        // git looks at the disk to learn whether a path is a folder, so the entry must exist in
        // the right kind before it is asked.
        if (c.is_folder)
            fs::create_directories(ws() / c.path);
        else
            write(c.path);
        std::string command = "cd '" + ws().string() + "' && git check-ignore -q --no-index '" + c.path + "'";
        int status = std::system(command.c_str());
        // system() returns a wait status that has to be unpacked first. With -q the answer is the
        // exit code alone, and 0 means ignored.
        bool git_ignores = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        // An empty answer means that no rule matched, which counts as not ignored, as it does for
        // git.
        EXPECT_EQ(parsed.ignores(c.path, c.is_folder).value_or(false), git_ignores) << c.path;
        // A later case may need the same name as the other kind, as gen does, so nothing may stay
        // behind.
        fs::remove_all(ws() / c.path);
    }
}
