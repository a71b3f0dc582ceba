/*
 * Runs git and gh one process at a time to list and switch branches, commit, push and open a pull
 * request. Queries to git go through git_read, while steps that change something, and gh, go
 * through git_run. The longest path is git_create_pr: prepare_pr_branch gets the target from
 * detect_base_branch, takes a name from unique_agent_branch_name when the work sits on that
 * target, and commits; then the branch is pushed and handed to gh. No step is undone when a later
 * one fails, so a new branch or commit stays in the folder.
 */
#include "core/git_tools/git_actions.h"

#include "base/text/unicode.h"

#include <fmt/format.h>
#include <unistd.h>

namespace zephrin::git_tools {

namespace {

    using records::ActionResult;
    using records::GitPrResult;

    std::string trimmed(std::string_view text) { return std::string(unicode::trim_white_space(text)); }

    // "<prefix><stdout>\n<stderr>" without trailing white space (the prefix never begins
    // with any, so trimming both ends trims only the tail).
    std::string prefixed_output(std::string_view prefix, GitOutput const& output)
    {
        return trimmed(fmt::format("{}{}\n{}", prefix, output.stdout_text, output.stderr_text));
    }

    // git push writes its summary to stderr even when it succeeds, so a successful push often has
    // nothing on stdout to show.
    std::string stdout_else_stderr(GitOutput const& output)
    {
        return output.stdout_text.empty() ? output.stderr_text : output.stdout_text;
    }

    // Looks at the prefix alone and is case-sensitive; the rest of the text is not parsed.
    bool is_web_address(std::string_view text) { return text.size() >= 8 && text.starts_with("https://"); }

    // A run that could not be made counts as "no such ref", so the result never holds an error.
    // Callers rely on that when they dereference it unchecked.
    Task<ErrorOr<bool>> ref_exists(Runtime& runtime, std::string git, std::string cwd, std::string ref)
    {
        auto run = co_await git_read(runtime, git, argv("show-ref", "--verify", "--quiet", ref), cwd);
        co_return run && run->success;
    }

    // The commits of HEAD that origin's copy of the base lacks, when git can say.
    Task<ErrorOr<GitOutput>> count_ahead_of_base(Runtime& runtime, std::string git, std::string cwd, std::string base)
    {
        // The two-dot range needs the local ref origin/<base>. When that ref is missing git exits
        // with a failure, which the callers must tell apart from a count of 0.
        co_return co_await git_read(runtime, git, argv("rev-list", "--count", "origin/" + base + "..HEAD"), cwd);
    }

} // namespace

Task<ErrorOr<GitBranchList>> git_branches(Runtime& runtime, std::string cwd, GitContext context)
{
    auto checkout = CO_TRY(co_await open_checkout(runtime, std::move(cwd), std::move(context)));
    if (!checkout)
        co_return GitBranchList {};
    GitBranchList list;
    list.current = std::move(checkout->branch);
    // The list is read whatever git's exit code says.
    if (auto names = co_await git_read(
            runtime, checkout->git, argv("branch", "--list", "--format=%(refname:short)"), checkout->folder)) {
        // These views point into names->stdout_text, so each name is copied into the list before
        // `names` goes out of scope.
        std::string_view rest = names->stdout_text;
        while (!rest.empty()) {
            size_t end = rest.find('\n');
            auto name = unicode::trim_white_space(rest.substr(0, end));
            if (!name.empty())
                list.branches.emplace_back(name);
            // A last line without a newline must end the loop here: npos + 1 wraps to 0, and
            // substr(0) would give the same line again forever.
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        }
    }
    co_return list;
}

Task<ErrorOr<ActionResult>> git_switch_branch(
    Runtime& runtime, std::string cwd, std::string branch, bool create, GitContext context)
{
    CO_TRY(ensure_work_folder(cwd));
    // A name that begins with "-" would reach git as an option; white space and NUL
    // never belong to a branch name.
    std::string name = trimmed(branch);
    // The test sees the trimmed name, so " main " passes as "main" while "my branch" is refused.
    // Git's other naming rules are left to git, whose refusal comes back as a failed record.
    if (name.empty() || name.front() == '-' || unicode::contains_white_space(name)
        || name.find('\0') != std::string::npos)
        co_return ActionResult { false, INVALID_BRANCH_TEXT };
    auto git = resolve_tool_path("git", context);
    std::vector<std::string> arguments { "checkout" };
    if (create)
        arguments.emplace_back("-b");
    arguments.push_back(name);
    // The closing "--" makes git take the name as a branch. Without it, a name that matches only a
    // file would restore that file and drop its unstaged edits.
    arguments.emplace_back("--");
    auto run = CO_TRY(co_await git_run(runtime, git, arguments, cwd));
    if (run.success)
        co_return ActionResult { true, std::move(run.stdout_text) };
    co_return ActionResult { false, combined_output(run) };
}

Task<ErrorOr<ActionResult>> git_commit(Runtime& runtime, std::string cwd, std::string message, GitContext context)
{
    CO_TRY(ensure_work_folder(cwd));
    // Only a blank message is replaced; any other is passed on untrimmed.
    std::string text = unicode::trim_white_space(message).empty() ? DEFAULT_COMMIT_MESSAGE : message;
    auto git = resolve_tool_path("git", context);
    std::string folder(cwd);
    auto staged = CO_TRY(co_await git_run(runtime, git, argv("add", "-A"), folder));
    if (!staged.success)
        co_return ActionResult { false, std::move(staged.stderr_text) };
    // With nothing to commit, git exits with a failure and explains itself on stdout, so stderr
    // alone would not do for the failure text below.
    auto committed = CO_TRY(co_await git_run(runtime, git, argv("commit", "-m", text), folder));
    if (committed.success)
        co_return ActionResult { true, std::move(committed.stdout_text) };
    co_return ActionResult { false, combined_output(committed) };
}

Task<ErrorOr<ActionResult>> git_push(Runtime& runtime, std::string cwd, GitContext context)
{
    CO_TRY(ensure_work_folder(cwd));
    auto git = resolve_tool_path("git", context);
    std::string folder(cwd);
    auto pushed = CO_TRY(co_await git_run(runtime, git, argv("push"), folder));
    if (pushed.success)
        co_return ActionResult { true, stdout_else_stderr(pushed) };
    // Git's exit code does not single out a missing upstream, so its text is searched for either
    // the phrase or the option that git suggests.
    bool no_upstream = pushed.stderr_text.find("no upstream") != std::string::npos
        || pushed.stderr_text.find("--set-upstream") != std::string::npos;
    // Other failures, such as a rejected push, are answered at once and not tried again.
    if (!no_upstream)
        co_return ActionResult { false, combined_output(pushed) };
    // HEAD pushes to the branch of the same name on origin, and "-u" records it as upstream, so
    // the next plain push finds it.
    auto again = CO_TRY(co_await git_run(runtime, git, argv("push", "-u", "origin", "HEAD"), folder));
    if (again.success)
        co_return ActionResult { true, stdout_else_stderr(again) };
    co_return ActionResult { false, combined_output(again) };
}

Task<ErrorOr<std::string>> detect_base_branch(Runtime& runtime, std::string git, std::string cwd, std::string head)
{
    // This reads a ref stored in the local repository, so it is tried before the report below,
    // which has to contact origin.
    if (auto remote_head
        = co_await git_read(runtime, git, argv("symbolic-ref", "--quiet", "--short", "refs/remotes/origin/HEAD"), cwd);
        remote_head && remote_head->success) {
        std::string_view name = remote_head->stdout_text;
        // 7 is the length of "origin/": "origin/release/2" gives "release/2", and a bare "origin/"
        // falls through to the next source.
        if (name.starts_with("origin/") && name.size() > 7)
            co_return std::string(name.substr(7));
    }
    if (auto report = co_await git_read(runtime, git, argv("remote", "show", "origin"), cwd);
        report && report->success) {
        for (auto line : split_lines(report->stdout_text)) {
            line = unicode::trim_white_space(line);
            if (!line.starts_with("HEAD branch:"))
                continue;
            // 12 is the length of "HEAD branch:", so "HEAD branch: develop" gives "develop". Git
            // prints "(unknown)" when it cannot tell, and that must not become a branch name.
            auto rest = unicode::trim_white_space(line.substr(12));
            if (!rest.empty() && rest != "(unknown)")
                co_return std::string(rest);
        }
    }
    // Answering head itself makes head equal base, which prepare_pr_branch takes as the sign to
    // create a new branch.
    if (head == "master" || head == "main")
        co_return head;
    static constexpr char const* FALLBACK_BASES[] = { "main", "master" };
    for (char const* name : FALLBACK_BASES) {
        if (*co_await ref_exists(runtime, git, cwd, std::string("refs/remotes/origin/") + name))
            co_return std::string(name);
    }
    // This last answer is not checked against origin. If origin/main does not exist, the final
    // count in prepare_pr_branch fails and reports it.
    co_return std::string("main");
}

Task<ErrorOr<std::string>> unique_agent_branch_name(
    Runtime& runtime, std::string git, std::string cwd, GitContext context)
{
    std::time_t now = context.now();
    std::tm local {};
    ::localtime_r(&now, &local);
    char stamp[32];
    // The stamp is eight date digits, a hyphen and six time digits: 15 characters, well within the
    // buffer.
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    std::string stem = std::string("agent/local-changes-") + stamp;
    for (int n = 1; n <= 999; ++n) {
        std::string candidate = n == 1 ? stem : fmt::format("{}-{}", stem, n);
        // Both tests read local refs. A branch that appeared on origin after the last fetch is not
        // seen here.
        if (!*co_await ref_exists(runtime, git, cwd, "refs/heads/" + candidate)
            && !*co_await ref_exists(runtime, git, cwd, "refs/remotes/origin/" + candidate))
            co_return candidate;
    }
    // Reached when all 999 names are taken. This name is not tested; if it exists too, `checkout
    // -b` fails and prepare_pr_branch reports that.
    co_return fmt::format("{}-{}", stem, ::getpid());
}

Task<ErrorOr<PrBranches>> prepare_pr_branch(Runtime& runtime, std::string cwd, GitContext context)
{
    CO_TRY(ensure_work_folder(cwd));
    auto git = resolve_tool_path("git", context);
    std::string folder(cwd);

    auto current = CO_TRY(co_await git_read(runtime, git, argv("rev-parse", "--abbrev-ref", "HEAD"), folder));
    // With a detached HEAD git prints the word "HEAD" in place of a branch, and there is then no
    // branch to propose.
    if (!current.success || current.stdout_text.empty() || current.stdout_text == "HEAD")
        co_return make_error("Impossibile determinare il branch corrente: " + current.stderr_text);
    auto base = CO_TRY(co_await detect_base_branch(runtime, git, folder, current.stdout_text));
    PrBranches branches { current.stdout_text, std::move(base) };

    auto pending = CO_TRY(co_await git_read(runtime, git, argv("status", "--porcelain", NO_SUBMODULE_RUNS), folder));
    if (!pending.success)
        co_return make_error("Impossibile leggere le modifiche Git: " + pending.stderr_text);
    // Porcelain output is empty for a clean tree and lists untracked files too, so a single new
    // file makes the folder dirty.
    bool dirty = !pending.stdout_text.empty();

    if (branches.head == branches.base) {
        std::optional<uint64_t> ahead;
        if (auto counted = co_await count_ahead_of_base(runtime, git, folder, branches.base);
            counted && counted->success)
            ahead = read_count(counted->stdout_text);
        // A failed count is treated as 0 here. A clean folder then stops, while a dirty one goes
        // on because the commit below will give it something to propose. A clean base two commits
        // ahead also goes on, and the new branch carries both.
        if (!dirty && ahead.value_or(0) == 0)
            co_return make_error("Nessuna modifica da includere nella PR.");
        auto name = CO_TRY(co_await unique_agent_branch_name(runtime, git, folder, context));
        // `checkout -b` keeps pending edits in place, so it has to run before the commit for that
        // commit to land on the new branch and not on the base.
        auto created = CO_TRY(co_await git_run(runtime, git, argv("checkout", "-b", name, "--"), folder));
        if (!created.success)
            co_return make_error(prefixed_output("Creazione del branch non riuscita: ", created));
        // The local base branch keeps its commits; nothing resets it.
        branches.head = std::move(name);
    }

    if (dirty) {
        auto staged = CO_TRY(co_await git_run(runtime, git, argv("add", "-A"), folder));
        if (!staged.success)
            co_return make_error("Preparazione del commit non riuscita: " + staged.stderr_text);
        auto committed = CO_TRY(co_await git_run(runtime, git, argv("commit", "-m", DEFAULT_COMMIT_MESSAGE), folder));
        if (!committed.success)
            co_return make_error(prefixed_output("Commit non riuscito: ", committed));
    }

    // Counted again because the commit above may have changed the number. Here a failed count is
    // an error, since without origin/<base> there is nothing to compare with.
    auto counted = CO_TRY(co_await count_ahead_of_base(runtime, git, folder, branches.base));
    if (!counted.success)
        co_return make_error(
            fmt::format("Impossibile confrontare il branch con origin/{}: {}", branches.base, counted.stderr_text));
    if (read_count(counted.stdout_text).value_or(0) == 0)
        co_return make_error("Nessun commit da includere nella PR.");
    co_return branches;
}

Task<ErrorOr<GitPrResult>> git_create_pr(Runtime& runtime, std::string cwd, GitContext context)
{
    // Both cwd and context are passed as copies because they are needed again below.
    auto prepared = co_await prepare_pr_branch(runtime, cwd, context);
    if (!prepared)
        co_return GitPrResult { false, std::nullopt, std::move(prepared.error().message) };
    auto [head, base] = std::move(*prepared);
    if (head.empty())
        co_return GitPrResult { false, std::nullopt, "Impossibile determinare il branch della PR." };

    std::string folder(cwd);
    auto git = resolve_tool_path("git", context);
    // HEAD is the branch that prepare_pr_branch left checked out. It must be on origin before gh
    // is asked to propose it.
    auto pushed = CO_TRY(co_await git_run(runtime, git, argv("push", "-u", "origin", "HEAD"), folder));
    if (!pushed.success)
        co_return GitPrResult { false, std::nullopt, prefixed_output("Push non riuscito: ", pushed) };

    auto gh = resolve_tool_path("gh", context);
    // "--fill" takes the title and body from the commits, so gh does not ask for them.
    auto created
        = co_await git_run(runtime, gh, argv("pr", "create", "--fill", "--base", base, "--head", head), folder);
    // Unlike git above, a gh that gives no result becomes a record with the install hint, not a
    // rejected call. The branch is already pushed by then.
    if (!created)
        co_return GitPrResult { false, std::nullopt, NO_GH_TEXT };
    if (created->success) {
        std::optional<std::string> url;
        // The first https word is taken as the address. If there is none, the answer is still a
        // success, with no url.
        for (auto word : unicode::split_white_space(created->stdout_text)) {
            if (is_web_address(word)) {
                url = std::string(word);
                break;
            }
        }
        co_return GitPrResult { true, std::move(url), created->stdout_text };
    }
    // A pull request for the branch may exist already. The branch goes to gh as a bare
    // argument, so a name that reads as an option is not asked about.
    if (!head.starts_with('-')) {
        // "-q .url" reduces the JSON to the bare address, so the whole output can serve as the
        // url.
        auto viewed = co_await git_run(runtime, gh, argv("pr", "view", head, "--json", "url", "-q", ".url"), folder);
        if (viewed && viewed->success && is_web_address(viewed->stdout_text))
            co_return GitPrResult { true, viewed->stdout_text, viewed->stdout_text };
    }
    // The text comes from the failed create, not from the lookup after it.
    co_return GitPrResult { false, std::nullopt, combined_output(*created) };
}

} // namespace zephrin::git_tools
