/*
 * Runs the branch, commit, push and pull request operations against real git repositories in a
 * temporary folder, with a scripted gh standing in where a case needs one. Each operation is a
 * task that `run` drives to its end on the fixture's own runtime; the last case uses a runtime of
 * threads instead. A refusal by git or gh is a value with `ok` false, so the cases first assert
 * that a result exists and then look at its fields. Effects are checked by asking git about the
 * clone and origin.
 */
#include "core/git_tools/git_actions.h"

#include "git_fixture.h"

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <sys/stat.h>

using namespace zephrin;
using namespace zephrin::git_tools;
using git_tools::test::GitFixture;
using git_tools::test::read_file_text;
using git_tools::test::write_file_text;

namespace {

// 2026-01-02 03:04:05 UTC.
constexpr std::time_t STAMP_TIME = 1767323045;
// STAMP_TIME written as date and time behind the agent prefix. GitFixture sets TZ to UTC, so the
// digits are the same on every machine.
constexpr char const AGENT_BRANCH[] = "agent/local-changes-20260102-030405";

// A pull-request fixture: the clock fixed, git from the search path, and a folder for a
// fake gh that the test may put first on the search path.
class PrFixture : public GitFixture {
protected:
    PrFixture()
    {
        context.now = [] { return STAMP_TIME; };
        context.probe_folders.clear();
        std::filesystem::create_directories(tools);
    }

    // A gh that records its arguments, one a line, and answers as the script says.
    void fake_gh(std::string const& script)
    {
        auto path = tools / "gh";
        // The script appends to one log, so several calls add up: each argument takes a line and a
        // blank line closes the call. Logging comes before the given script text, so a call is
        // recorded even when that text exits with an error.
        write_file_text(path,
            "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"" + (dir.path / "gh-calls").string()
                + "\"\necho >> \"" + (dir.path / "gh-calls").string() + "\"\n" + script);
        ::chmod(path.c_str(), 0755);
        // The tools folder goes first so this gh wins over an installed one; the old search path
        // stays behind it because git is still needed.
        m_path.emplace("PATH", tools.string() + ":" + std::getenv("PATH"));
    }
    std::string gh_calls() { return read_file_text(dir.path / "gh-calls"); }

    std::filesystem::path tools = dir.path / "tools";

private:
    std::optional<test_support::ScopedEnv> m_path;
};

} // namespace

TEST_F(GitFixture, branches_lists_the_local_names_and_is_empty_outside_a_repository)
{
    // Created out of alphabetical order, so the expected list shows that the names come back
    // sorted.
    git(work, { "branch", "zeta" });
    git(work, { "branch", "alpha" });
    auto list = run(git_branches(runtime, work.string(), context));
    ASSERT_TRUE(list);
    EXPECT_EQ(json::to_text(json::to_ordered_value(*list)), R"({"current":"main","branches":["alpha","main","zeta"]})");

    std::filesystem::create_directories(dir.path / "plain");
    auto outside = run(git_branches(runtime, (dir.path / "plain").string(), context));
    ASSERT_TRUE(outside);
    EXPECT_EQ(json::to_text(json::to_ordered_value(*outside)), R"({"current":"","branches":[]})");
}

TEST_F(GitFixture, branch_names_that_are_blank_options_or_hold_white_space_are_refused_without_git)
{
    // " -x" shows that the option check looks past leading blanks. The last name holds a no-break
    // space, C2 A0 in UTF-8, split from the `b` that the hex escape would otherwise swallow.
    // Creation is requested each time, so an accepted name would leave a branch behind.
    for (auto name : { "", "   ", "-x", " -x", "a b", "a\tb",
             "a\xC2\xA0"
             "b" }) {
        auto result = run(git_switch_branch(runtime, work.string(), name, true, context));
        ASSERT_TRUE(result) << name;
        EXPECT_EQ(*result, (records::ActionResult { false, "Nome branch non valido." })) << name;
    }
    EXPECT_EQ(git(work, { "branch", "--list", "--format=%(refname:short)" }), "main");
}

TEST_F(GitFixture, switching_creates_or_checks_out_the_trimmed_name_and_reports_git_refusals)
{
    auto created = run(git_switch_branch(runtime, work.string(), "  feature  ", true, context));
    ASSERT_TRUE(created);
    EXPECT_TRUE(created->ok) << created->message;
    EXPECT_EQ(git(work, { "rev-parse", "--abbrev-ref", "HEAD" }), "feature");

    auto back = run(git_switch_branch(runtime, work.string(), "main", false, context));
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->ok);
    EXPECT_EQ(git(work, { "rev-parse", "--abbrev-ref", "HEAD" }), "main");

    auto missing = run(git_switch_branch(runtime, work.string(), "nowhere", false, context));
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->ok);
    EXPECT_NE(missing->message.find("nowhere"), std::string::npos) << missing->message;
}

TEST_F(GitFixture, a_blank_commit_message_commits_the_agents_default_and_a_clean_tree_is_not_ok)
{
    // A new, untracked file: the commit has to stage it itself, and the empty status below
    // confirms that it did.
    write_file_text(work / "b.txt", "new\n");
    auto committed = run(git_commit(runtime, work.string(), " \n ", context));
    ASSERT_TRUE(committed);
    EXPECT_TRUE(committed->ok) << committed->message;
    EXPECT_EQ(git(work, { "log", "-1", "--format=%s" }), "Modifiche dell'agente");
    EXPECT_EQ(git(work, { "status", "--porcelain" }), "");

    write_file_text(work / "c.txt", "new\n");
    // Blanks matter just for deciding whether a message is empty; a message with text is committed
    // untouched. The `git` helper trims the end of its output, not the start, so the two leading
    // spaces stay visible.
    auto spaced = run(git_commit(runtime, work.string(), "  keep my spaces", context));
    ASSERT_TRUE(spaced && spaced->ok);
    EXPECT_EQ(git(work, { "log", "-1", "--format=%B" }), "  keep my spaces");

    auto clean = run(git_commit(runtime, work.string(), "nothing", context));
    ASSERT_TRUE(clean);
    EXPECT_FALSE(clean->ok);
    EXPECT_NE(clean->message.find("nothing to commit"), std::string::npos) << clean->message;
}

TEST_F(GitFixture, a_push_without_upstream_is_repeated_with_upstream_to_origin)
{
    git(work, { "checkout", "-q", "-b", "feature" });
    write_file_text(work / "f.txt", "feature\n");
    git(work, { "add", "-A" });
    git(work, { "commit", "-q", "-m", "feature" });

    // The branch was made with `checkout -b` and has no upstream, so a plain `git push` is refused
    // and the second attempt must set one.
    auto pushed = run(git_push(runtime, work.string(), context));
    ASSERT_TRUE(pushed);
    EXPECT_TRUE(pushed->ok) << pushed->message;
    EXPECT_FALSE(pushed->message.empty());
    EXPECT_EQ(git(work, { "rev-parse", "--abbrev-ref", "@{upstream}" }), "origin/feature");
    EXPECT_EQ(git(origin, { "rev-parse", "feature" }), git(work, { "rev-parse", "HEAD" }));

    // The remote moved on: a refused push is a result, not a failure.
    auto other = dir.path / "other";
    git(dir.path, { "clone", "-q", "-b", "feature", origin.string(), other.string() });
    write_file_text(other / "g.txt", "theirs\n");
    git(other, { "add", "-A" });
    git(other, { "commit", "-q", "-m", "theirs" });
    git(other, { "push", "-q" });
    // A commit on top of the old tip, while origin already holds another one: the histories
    // diverge and the push is no fast-forward.
    write_file_text(work / "h.txt", "ours\n");
    git(work, { "add", "-A" });
    git(work, { "commit", "-q", "-m", "ours" });
    auto refused = run(git_push(runtime, work.string(), context));
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->ok);
    EXPECT_NE(refused->message.find("rejected"), std::string::npos) << refused->message;
}

TEST_F(PrFixture, a_pull_request_from_main_with_changes_moves_them_to_a_new_agent_branch_and_calls_gh)
{
    fake_gh("echo 'Creating pull request'\necho 'https://example.invalid/pr/7'\n");
    // The first name is taken on origin already, so the second candidate is used.
    git(work, { "push", "-q", "origin", std::string("main:") + AGENT_BRANCH });
    // The taken name exists on origin and not as a local branch, so the suffix -2 shows that
    // remote names are considered too.
    git(work, { "fetch", "-q" });
    write_file_text(work / "a.txt", "changed\n");

    auto result = run(git_create_pr(runtime, work.string(), context));
    ASSERT_TRUE(result) << result.error().message;
    std::string const branch = std::string(AGENT_BRANCH) + "-2";
    // The URL is picked out of gh's output, where it is the second line, while the message keeps
    // the whole output without its final newline.
    EXPECT_EQ(*result,
        (records::GitPrResult {
            true, "https://example.invalid/pr/7", "Creating pull request\nhttps://example.invalid/pr/7" }));
    EXPECT_EQ(gh_calls(), "pr\ncreate\n--fill\n--base\nmain\n--head\n" + branch + "\n\n");
    EXPECT_EQ(git(work, { "rev-parse", "--abbrev-ref", "HEAD" }), branch);
    EXPECT_EQ(git(work, { "log", "-1", "--format=%s" }), "Modifiche dell'agente");
    EXPECT_EQ(git(origin, { "rev-parse", branch }), git(work, { "rev-parse", "HEAD" }));
    // The local base keeps its commit.
    EXPECT_EQ(git(work, { "rev-parse", "main" }), git(origin, { "rev-parse", "main" }));
}

TEST_F(PrFixture, a_pull_request_without_gh_pushes_the_branch_and_says_gh_is_missing)
{
    // A search path that holds git and nothing else, so no gh of the machine is found.
    auto only_git = dir.path / "only-git";
    std::filesystem::create_directories(only_git);
    std::filesystem::create_symlink(git(work, { "--exec-path" }) + "/git", only_git / "git");
    // Set after the link is made, since the `git` helper needs the old search path to ask for the
    // exec path. Later calls find git through the link.
    test_support::ScopedEnv path("PATH", only_git.string());
    git(work, { "checkout", "-q", "-b", "topic" });
    write_file_text(work / "t.txt", "topic\n");

    auto result = run(git_create_pr(runtime, work.string(), context));
    ASSERT_TRUE(result) << result.error().message;
    // `ok` is false although the commit and the push went through, as the next checks show; a
    // lacking gh undoes nothing.
    EXPECT_EQ(*result,
        (records::GitPrResult { false, std::nullopt, "GitHub CLI (gh) non trovato: installala per creare le PR." }));
    EXPECT_EQ(git(origin, { "rev-parse", "topic" }), git(work, { "rev-parse", "HEAD" }));
    EXPECT_EQ(git(work, { "log", "-1", "--format=%s" }), "Modifiche dell'agente");
}

TEST_F(PrFixture, a_failed_create_falls_back_to_the_existing_pull_request_of_the_branch)
{
    // The second argument tells `pr view` from `pr create`: view prints a URL, and anything else
    // fails with text on stderr. That text does not appear in the result.
    fake_gh("if [ \"$2\" = view ]; then echo 'https://example.invalid/pr/3'; exit 0; fi\n"
            "echo 'a pull request already exists' >&2\nexit 1\n");
    git(work, { "checkout", "-q", "-b", "topic" });
    write_file_text(work / "t.txt", "topic\n");

    auto result = run(git_create_pr(runtime, work.string(), context));
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, (records::GitPrResult { true, "https://example.invalid/pr/3", "https://example.invalid/pr/3" }));
    EXPECT_EQ(
        gh_calls(), "pr\ncreate\n--fill\n--base\nmain\n--head\ntopic\n\npr\nview\ntopic\n--json\nurl\n-q\n.url\n\n");
}

TEST_F(PrFixture, pull_requests_with_nothing_to_propose_or_no_folder_are_results_not_failures)
{
    fake_gh("exit 0\n");
    struct Case {
        std::function<void()> setup;
        std::string cwd;
        std::string message;
    };
    auto topic = [&] { git(work, { "checkout", "-q", "-b", "topic" }); };
    auto detach = [&] { git(work, { "checkout", "-q", "--detach" }); };
    // The rows run in order on one repository: clean main, a new branch without commits of its
    // own, a detached HEAD, and a folder that does not exist. Each returns to main at the end, so
    // the next starts from the same place.
    for (auto const& [setup, cwd, message] :
        std::initializer_list<Case> { { [] {}, work.string(), "Nessuna modifica da includere nella PR." },
            { topic, work.string(), "Nessun commit da includere nella PR." },
            { detach, work.string(), "Impossibile determinare il branch corrente: " },
            { [] {}, (dir.path / "missing").string(), "La cartella di lavoro non esiste." } }) {
        setup();
        auto result = run(git_create_pr(runtime, cwd, context));
        ASSERT_TRUE(result) << message;
        EXPECT_EQ(*result, (records::GitPrResult { false, std::nullopt, message }));
        git(work, { "checkout", "-q", "main" });
    }
    // gh would have created this log on its first call. Without one the file does not exist and
    // reads as empty text.
    EXPECT_EQ(read_file_text(dir.path / "gh-calls"), "");
    EXPECT_EQ(git(work, { "branch", "--list", "--format=%(refname:short)" }), "main\ntopic");
}

TEST_F(PrFixture, the_base_comes_from_origins_head_else_main_or_master_on_origin_else_main)
{
    auto const git_path = std::string("git");
    auto const cwd = work.string();
    EXPECT_EQ(run(detect_base_branch(runtime, git_path, cwd, "topic")), "main");
    // `trunk` is neither main nor master, so getting it back proves that origin's head was
    // followed.
    git(work, { "push", "-q", "origin", "main:trunk" });
    git(work, { "remote", "set-head", "origin", "trunk" });
    EXPECT_EQ(run(detect_base_branch(runtime, git_path, cwd, "topic")), "trunk");
    git(work, { "remote", "set-head", "origin", "-d" });
    // Origin's HEAD must leave main before main can be deleted there, because git by default
    // refuses to delete the current branch of the receiving repository. Pointing it at a branch
    // that does not exist also leaves no usable head to follow.
    git(origin, { "symbolic-ref", "HEAD", "refs/heads/missing" });
    git(work, { "push", "-q", "origin", "main:master" });
    git(work, { "push", "-q", "origin", "--delete", "main" });
    git(work, { "fetch", "-q", "--prune" });
    EXPECT_EQ(run(detect_base_branch(runtime, git_path, cwd, "topic")), "master");
    // The repository is the same as one line earlier; the branch name passed in is what turns the
    // answer from master to main.
    EXPECT_EQ(run(detect_base_branch(runtime, git_path, cwd, "main")), "main");
}

// The operation on a runtime of threads: every git and gh run is awaited through its
// completion, so the one blocking thread, kept busy throughout, is never needed, and the
// record is the one the turned runtime gives.
TEST_F(PrFixture, a_pull_request_on_the_runtime_holds_no_thread_and_gives_the_same_record)
{
    fake_gh("echo 'https://example.invalid/pr/9'\n");
    write_file_text(work / "a.txt", "changed\n");

    Runtime threads(RuntimeOptions { .workers = 2, .blocking_threads = 1 });
    // Declared after the runtime and so destroyed before it: if an assertion leaves the test
    // early, the abandoned promise still wakes the waiting job.
    std::promise<void> release;
    auto released = release.get_future().share();
    (void)threads.spawn_blocking([released] { released.wait(); });
    auto sequence = threads.make_sequence();
    std::promise<std::pair<ErrorOr<records::GitPrResult>, bool>> ended;
    auto task = std::make_shared<std::optional<Task<ErrorOr<records::GitPrResult>>>>(
        git_create_pr(threads, work.string(), context));
    // The task is started from the sequence, which is where its completion is expected to return.
    // The callback holds its own share of the task, and `start` consumes it, hence the move.
    sequence.post([&, task] {
        std::move(**task).start([&](ErrorOr<records::GitPrResult> result) {
            // is_current has to be asked inside the completion; the test's own thread, which reads
            // the future, is not on the sequence.
            ended.set_value({ std::move(result), sequence.is_current() });
        });
    });
    auto future = ended.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto [result, on_sequence] = future.get();
    // Released after the result has arrived, so the blocking thread was occupied for the whole
    // operation. Had any step needed it, the wait above would have timed out.
    release.set_value();
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_TRUE(on_sequence);
    EXPECT_EQ(*result, (records::GitPrResult { true, "https://example.invalid/pr/9", "https://example.invalid/pr/9" }));
    EXPECT_EQ(git(work, { "rev-parse", "--abbrev-ref", "HEAD" }), AGENT_BRANCH);
    EXPECT_EQ(gh_calls(), std::string("pr\ncreate\n--fill\n--base\nmain\n--head\n") + AGENT_BRANCH + "\n\n");
}
