#include "core/git_tools/git_diff.h"
#include "core/git_tools/git_status.h"

#include "git_fixture.h"

using namespace zephrin;
using namespace zephrin::git_tools;
using git_tools::test::GitFixture;
using git_tools::test::read_file_text;
using git_tools::test::write_file_text;

namespace {

std::string json_of(GitStatus const& status) { return json::to_text(json::to_ordered_value(status)); }

} // namespace

TEST_F(GitFixture, status_counts_lines_per_file_and_lists_binary_and_untracked_files_in_order)
{
    write_file_text(work / "a.txt", "one\nTWO\nthree\nfour\nfive\n");
    write_file_text(work / "image.bin", std::string("\x89PNG\0\0\x01", 7));
    git(work, { "add", "image.bin" });
    git(work, { "commit", "-q", "-m", "image" });
    write_file_text(work / "image.bin", std::string("\x89PNG\0\0\x02\x03", 8));
    write_file_text(work / "new file.txt", "fresh\n");

    auto status = run(git_status(runtime, work.string(), context));
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(json_of(*status),
        R"({"isRepo":true,"branch":"main","additions":3,"deletions":1,"changedFiles":3,"files":[)"
        R"({"path":"a.txt","additions":3,"deletions":1,"untracked":false},)"
        R"({"path":"image.bin","additions":0,"deletions":0,"untracked":false},)"
        R"({"path":"new file.txt","additions":0,"deletions":0,"untracked":true}],)"
        R"("ahead":1,"behind":0,"hasUpstream":true})");
}

TEST_F(GitFixture, status_reads_ahead_and_behind_from_the_upstream_and_a_rename_counts_once)
{
    // Someone else pushes one commit; we make two of our own.
    auto other = dir.path / "other";
    git(dir.path, { "clone", "-q", origin.string(), other.string() });
    write_file_text(other / "b.txt", "theirs\n");
    git(other, { "add", "-A" });
    git(other, { "commit", "-q", "-m", "theirs" });
    git(other, { "push", "-q" });
    git(work, { "fetch", "-q" });
    for (auto name : { "c.txt", "d.txt" }) {
        write_file_text(work / name, "ours\n");
        git(work, { "add", "-A" });
        git(work, { "commit", "-q", "-m", name });
    }
    git(work, { "mv", "c.txt", "moved.txt" });

    auto status = run(git_status(runtime, work.string(), context));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->behind, 1u);
    EXPECT_EQ(status->ahead, 2u);
    EXPECT_TRUE(status->has_upstream);
    EXPECT_EQ(status->changed_files, 1u);
    // Without rename detection the line counts show both sides.
    ASSERT_EQ(status->files.size(), 2u);
}

TEST_F(GitFixture, status_outside_a_repository_or_before_the_first_commit_is_the_empty_value)
{
    auto plain = dir.path / "plain";
    auto fresh = dir.path / "fresh";
    std::filesystem::create_directories(plain);
    git(dir.path, { "init", "-q", fresh.string() });
    for (auto const& folder : { plain, fresh }) {
        auto status = run(git_status(runtime, folder.string(), context));
        ASSERT_TRUE(status) << folder;
        EXPECT_EQ(json_of(*status),
            R"({"isRepo":false,"branch":"","additions":0,"deletions":0,"changedFiles":0,"files":[],)"
            R"("ahead":0,"behind":0,"hasUpstream":false})");
    }
}

TEST_F(GitFixture, status_of_a_detached_head_in_a_subfolder_names_head_and_paths_from_the_top)
{
    git(work, { "checkout", "-q", "--detach" });
    write_file_text(work / "sub" / "x.txt", "x\n");
    auto status = run(git_status(runtime, (work / "sub").string(), context));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->branch, "HEAD");
    EXPECT_FALSE(status->has_upstream);
    ASSERT_EQ(status->files.size(), 1u);
    EXPECT_EQ(status->files[0].path, "sub/");
}

TEST_F(GitFixture, every_operation_refuses_a_folder_that_is_missing_blank_or_a_file)
{
    write_file_text(dir.path / "file", "x");
    for (auto cwd :
        { std::string(), std::string("  \t"), (dir.path / "missing").string(), (dir.path / "file").string() }) {
        auto status = run(git_status(runtime, cwd, context));
        ASSERT_FALSE(status) << cwd;
        EXPECT_EQ(status.error().message, "La cartella di lavoro non esiste.");
        auto diff = run(git_file_diff(runtime, cwd, "a.txt", context));
        ASSERT_FALSE(diff);
        EXPECT_EQ(diff.error().message, "La cartella di lavoro non esiste.");
    }
}

TEST_F(GitFixture, without_git_the_status_fails_with_the_start_failure)
{
    test_support::ScopedEnv path("PATH", (dir.path / "empty").string());
    context.probe_folders.clear();
    auto status = run(git_status(runtime, work.string(), context));
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message, "Impossibile eseguire git: No such file or directory (os error 2)");
}

// The runs of the operations, on a runtime of the test's own.
class GitRunner : public ::testing::Test, public test_support::TurnedRuntime { };

TEST_F(GitRunner, children_run_without_credential_prompts_and_never_with_a_nul_inside_an_argument)
{
    auto env = run(git_run(runtime, "env", {}, "/"));
    ASSERT_TRUE(env);
    EXPECT_NE(env->stdout_text.find("GIT_TERMINAL_PROMPT=0"), std::string::npos);
    EXPECT_NE(env->stdout_text.find("GH_PROMPT_DISABLED=1"), std::string::npos);

    auto refused = run(git_run(runtime, "echo", { std::string("a\0b", 3) }, "/"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Impossibile eseguire echo: Invalid argument (os error 22)");
}

TEST_F(GitRunner, counts_are_plain_unsigned_decimals_that_fit_64_bits)
{
    EXPECT_EQ(read_count("+7"), 7u);
    EXPECT_EQ(read_count("18446744073709551615"), UINT64_MAX);
    for (auto text : { "", "-", "+", "-1", "1x", " 1", "18446744073709551616" })
        EXPECT_EQ(read_count(text), std::nullopt) << text;
}

TEST_F(GitFixture, the_diff_of_a_tracked_file_is_against_head_and_an_unchanged_file_gives_an_empty_diff)
{
    write_file_text(work / "a.txt", "one\n2\nthree\n");
    auto diff = run(git_file_diff(runtime, work.string(), "  ./a.txt ", context));
    ASSERT_TRUE(diff) << diff.error().message;
    EXPECT_EQ(diff->path, "./a.txt");
    EXPECT_FALSE(diff->untracked);
    EXPECT_FALSE(diff->truncated);
    EXPECT_NE(diff->diff.find("-two\n+2"), std::string::npos) << diff->diff;

    git(work, { "checkout", "-q", "--", "a.txt" });
    auto unchanged = run(git_file_diff(runtime, (work / ".").string(), "a.txt", context));
    ASSERT_TRUE(unchanged);
    EXPECT_EQ(unchanged->diff, "");
}

TEST_F(GitFixture, an_untracked_file_is_diffed_as_new_and_binary_content_gives_the_notice)
{
    write_file_text(work / "sub" / "new.txt", "hello\n");
    auto diff = run(git_file_diff(runtime, (work / "sub").string(), "sub/new.txt", context));
    ASSERT_TRUE(diff) << diff.error().message;
    EXPECT_TRUE(diff->untracked);
    EXPECT_NE(diff->diff.find("+hello"), std::string::npos);

    write_file_text(work / "picture.png", std::string("\x89PNG\r\n\x1a\n\0\0\0", 11));
    auto binary = run(git_file_diff(runtime, work.string(), "picture.png", context));
    ASSERT_TRUE(binary);
    EXPECT_EQ(binary->diff, "File binario: nessuna anteprima disponibile.");
    EXPECT_TRUE(binary->untracked);
    EXPECT_FALSE(binary->truncated);
}

TEST_F(GitFixture, a_long_diff_is_cut_before_the_last_line_feed_within_200000_bytes)
{
    std::string big;
    for (int line = 0; big.size() < 300000; ++line)
        big += "line number " + std::to_string(line) + "\n";
    write_file_text(work / "big.txt", big);
    auto diff = run(git_file_diff(runtime, work.string(), "big.txt", context));
    ASSERT_TRUE(diff);
    EXPECT_TRUE(diff->truncated);
    EXPECT_LE(diff->diff.size(), DIFF_LIMIT);
    EXPECT_GT(diff->diff.size(), DIFF_LIMIT - 30);
    EXPECT_NE(diff->diff.back(), '\n');
    EXPECT_EQ(diff->diff.find("+line number"), diff->diff.find("+line number 0\n"));
}

TEST(GitDiffCut, the_cut_keeps_whole_lines_or_else_whole_characters)
{
    std::string exact(DIFF_LIMIT, 'a');
    EXPECT_FALSE(cut_diff_text(exact).cut);

    std::string lines = std::string(150000, 'a') + "\n" + std::string(100000, 'b');
    auto cut = cut_diff_text(lines);
    EXPECT_TRUE(cut.cut);
    EXPECT_EQ(cut.text.size(), 150000u);

    // Byte 200000 lies inside a three-byte character and there is no line feed.
    std::string wide = std::string(DIFF_LIMIT - 1, 'a') + "\xE2\x82\xAC" + "tail";
    auto at_character = cut_diff_text(wide);
    EXPECT_TRUE(at_character.cut);
    EXPECT_EQ(at_character.text.size(), DIFF_LIMIT - 1);

    // A line feed at the very start: everything from it is dropped.
    auto empty = cut_diff_text("\n" + std::string(DIFF_LIMIT, 'x'));
    EXPECT_TRUE(empty.cut);
    EXPECT_EQ(empty.text, "");
}

TEST_F(GitFixture, paths_that_are_blank_absolute_or_climb_out_are_refused_before_git_runs)
{
    struct Case {
        std::string path;
        std::string text;
    };
    std::string const outside = "Il percorso deve restare nella cartella di lavoro.";
    for (auto const& [path, text] : std::initializer_list<Case> { { "", "Percorso file non valido." },
             { " \t ", "Percorso file non valido." }, { std::string("a\0b", 3), "Percorso file non valido." },
             { "../x", outside }, { "sub/../../x", outside }, { "sub\\..\\x", outside }, { "/etc/passwd", outside },
             { "\\\\server\\share", outside }, { "C:", outside }, { "c:x", outside } }) {
        auto diff = run(git_file_diff(runtime, work.string(), path, context));
        ASSERT_FALSE(diff) << path;
        EXPECT_EQ(diff.error().message, text) << path;
    }
}

TEST_F(GitFixture, an_untracked_link_to_a_file_outside_the_work_tree_is_not_shown)
{
    write_file_text(dir.path / "secret.txt", "secret\n");
    std::filesystem::create_directory_symlink(dir.path, work / "up");
    auto through_folder = run(git_file_diff(runtime, work.string(), "up/secret.txt", context));
    ASSERT_FALSE(through_folder);
    EXPECT_EQ(through_folder.error().message, "Il percorso deve restare nella cartella di lavoro.");
}

TEST_F(GitFixture, without_git_an_untracked_file_is_read_and_its_diff_built_here)
{
    write_file_text(work / "notes.txt", "first\r\nsecond");
    write_file_text(work / "empty.txt", "");
    write_file_text(work / "latin.txt", "caf\xE9\n");
    std::filesystem::create_symlink(dir.path / "origin.git" / "HEAD", work / "link");
    test_support::ScopedEnv path("PATH", (dir.path / "empty").string());
    context.probe_folders.clear();

    auto diff = run(git_file_diff(runtime, work.string(), "notes.txt", context));
    ASSERT_TRUE(diff) << diff.error().message;
    EXPECT_EQ(diff->diff,
        "diff --git a/notes.txt b/notes.txt\nnew file mode 100644\n--- /dev/null\n+++ b/notes.txt\n"
        "@@ -0,0 +1,2 @@\n+first\n+second\n");
    EXPECT_TRUE(diff->untracked);

    auto empty = run(git_file_diff(runtime, work.string(), "empty.txt", context));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->diff.ends_with("@@ -0,0 +1,0 @@\n"));

    auto latin = run(git_file_diff(runtime, work.string(), "latin.txt", context));
    ASSERT_TRUE(latin);
    EXPECT_EQ(latin->diff, "File binario: nessuna anteprima disponibile.");

    auto missing = run(git_file_diff(runtime, work.string(), "gone.txt", context));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "Impossibile leggere il file gone.txt: No such file or directory (os error 2)");

    auto escaping = run(git_file_diff(runtime, work.string(), "link", context));
    ASSERT_FALSE(escaping);
    EXPECT_EQ(escaping.error().message, "Il percorso deve restare nella cartella di lavoro.");
}

TEST_F(GitFixture, a_tracked_diff_that_git_refuses_fails_with_its_error)
{
    auto fresh = dir.path / "fresh";
    git(dir.path, { "init", "-q", fresh.string() });
    write_file_text(fresh / "staged.txt", "x\n");
    git(fresh, { "add", "staged.txt" });
    auto diff = run(git_file_diff(runtime, fresh.string(), "staged.txt", context));
    ASSERT_FALSE(diff);
    EXPECT_TRUE(diff.error().message.starts_with("git diff non riuscito: fatal:")) << diff.error().message;
}
