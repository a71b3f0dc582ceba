#include "core/git_tools/git_actions.h"

#include "base/unicode.h"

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

    std::string stdout_else_stderr(GitOutput const& output)
    {
        return output.stdout_text.empty() ? output.stderr_text : output.stdout_text;
    }

    bool is_web_address(std::string_view text) { return text.size() >= 8 && text.starts_with("https://"); }

    bool ref_exists(std::string const& git, std::string const& cwd, std::string const& ref)
    {
        auto run = git_run(git, { "show-ref", "--verify", "--quiet", ref }, cwd);
        return run && run->success;
    }

    // The commits of HEAD that origin's copy of the base lacks, when git can say.
    ErrorOr<GitOutput> count_ahead_of_base(std::string const& git, std::string const& cwd, std::string const& base)
    {
        return git_run(git, { "rev-list", "--count", "origin/" + base + "..HEAD" }, cwd);
    }

} // namespace

ErrorOr<GitBranchList> git_branches(std::string_view cwd, GitContext const& context)
{
    TRY(ensure_work_folder(cwd));
    auto git = resolve_tool_path("git", context);
    std::string folder(cwd);
    auto current = TRY(read_current_branch(git, folder));
    if (!current)
        return GitBranchList {};
    GitBranchList list;
    list.current = std::move(*current);
    // The list is read whatever git's exit code says.
    if (auto names = git_run(git, { "branch", "--list", "--format=%(refname:short)" }, folder)) {
        std::string_view rest = names->stdout_text;
        while (!rest.empty()) {
            size_t end = rest.find('\n');
            auto name = unicode::trim_white_space(rest.substr(0, end));
            if (!name.empty())
                list.branches.emplace_back(name);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        }
    }
    return list;
}

ErrorOr<ActionResult> git_switch_branch(
    std::string_view cwd, std::string_view branch, bool create, GitContext const& context)
{
    TRY(ensure_work_folder(cwd));
    // A name that begins with "-" would reach git as an option; white space and NUL
    // never belong to a branch name.
    std::string name = trimmed(branch);
    if (name.empty() || name.front() == '-' || unicode::contains_white_space(name)
        || name.find('\0') != std::string::npos)
        return ActionResult { false, INVALID_BRANCH_TEXT };
    auto git = resolve_tool_path("git", context);
    std::vector<std::string> arguments { "checkout" };
    if (create)
        arguments.emplace_back("-b");
    arguments.push_back(name);
    arguments.emplace_back("--");
    auto run = TRY(git_run(git, arguments, std::string(cwd)));
    if (run.success)
        return ActionResult { true, std::move(run.stdout_text) };
    return ActionResult { false, combined_output(run) };
}

ErrorOr<ActionResult> git_commit(std::string_view cwd, std::string_view message, GitContext const& context)
{
    TRY(ensure_work_folder(cwd));
    std::string text = unicode::trim_white_space(message).empty() ? DEFAULT_COMMIT_MESSAGE : std::string(message);
    auto git = resolve_tool_path("git", context);
    std::string folder(cwd);
    auto staged = TRY(git_run(git, { "add", "-A" }, folder));
    if (!staged.success)
        return ActionResult { false, std::move(staged.stderr_text) };
    auto committed = TRY(git_run(git, { "commit", "-m", text }, folder));
    if (committed.success)
        return ActionResult { true, std::move(committed.stdout_text) };
    return ActionResult { false, combined_output(committed) };
}

ErrorOr<ActionResult> git_push(std::string_view cwd, GitContext const& context)
{
    TRY(ensure_work_folder(cwd));
    auto git = resolve_tool_path("git", context);
    std::string folder(cwd);
    auto pushed = TRY(git_run(git, { "push" }, folder));
    if (pushed.success)
        return ActionResult { true, stdout_else_stderr(pushed) };
    bool no_upstream = pushed.stderr_text.find("no upstream") != std::string::npos
        || pushed.stderr_text.find("--set-upstream") != std::string::npos;
    if (!no_upstream)
        return ActionResult { false, combined_output(pushed) };
    auto again = TRY(git_run(git, { "push", "-u", "origin", "HEAD" }, folder));
    if (again.success)
        return ActionResult { true, stdout_else_stderr(again) };
    return ActionResult { false, combined_output(again) };
}

std::string detect_base_branch(std::string const& git, std::string const& cwd, std::string const& head)
{
    if (auto remote_head = git_run(git, { "symbolic-ref", "--quiet", "--short", "refs/remotes/origin/HEAD" }, cwd);
        remote_head && remote_head->success) {
        std::string_view name = remote_head->stdout_text;
        if (name.starts_with("origin/") && name.size() > 7)
            return std::string(name.substr(7));
    }
    if (auto report = git_run(git, { "remote", "show", "origin" }, cwd); report && report->success) {
        for (auto line : split_lines(report->stdout_text)) {
            line = unicode::trim_white_space(line);
            if (!line.starts_with("HEAD branch:"))
                continue;
            auto rest = unicode::trim_white_space(line.substr(12));
            if (!rest.empty() && rest != "(unknown)")
                return std::string(rest);
        }
    }
    if (head == "master" || head == "main")
        return head;
    for (char const* name : { "main", "master" }) {
        if (ref_exists(git, cwd, std::string("refs/remotes/origin/") + name))
            return name;
    }
    return "main";
}

std::string unique_agent_branch_name(std::string const& git, std::string const& cwd, GitContext const& context)
{
    std::time_t now = context.now();
    std::tm local {};
    ::localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    std::string stem = std::string("agent/local-changes-") + stamp;
    for (int n = 1; n <= 999; ++n) {
        std::string candidate = n == 1 ? stem : fmt::format("{}-{}", stem, n);
        if (!ref_exists(git, cwd, "refs/heads/" + candidate)
            && !ref_exists(git, cwd, "refs/remotes/origin/" + candidate))
            return candidate;
    }
    return fmt::format("{}-{}", stem, ::getpid());
}

ErrorOr<PrBranches> prepare_pr_branch(std::string_view cwd, GitContext const& context)
{
    TRY(ensure_work_folder(cwd));
    auto git = resolve_tool_path("git", context);
    std::string folder(cwd);

    auto current = TRY(git_run(git, { "rev-parse", "--abbrev-ref", "HEAD" }, folder));
    if (!current.success || current.stdout_text.empty() || current.stdout_text == "HEAD")
        return make_error("Impossibile determinare il branch corrente: " + current.stderr_text);
    PrBranches branches { current.stdout_text, detect_base_branch(git, folder, current.stdout_text) };

    auto pending = TRY(git_run(git, { "status", "--porcelain" }, folder));
    if (!pending.success)
        return make_error("Impossibile leggere le modifiche Git: " + pending.stderr_text);
    bool dirty = !pending.stdout_text.empty();

    if (branches.head == branches.base) {
        std::optional<uint64_t> ahead;
        if (auto counted = count_ahead_of_base(git, folder, branches.base); counted && counted->success)
            ahead = read_count(counted->stdout_text);
        if (!dirty && ahead.value_or(0) == 0)
            return make_error("Nessuna modifica da includere nella PR.");
        auto name = unique_agent_branch_name(git, folder, context);
        auto created = TRY(git_run(git, { "checkout", "-b", name, "--" }, folder));
        if (!created.success)
            return make_error(prefixed_output("Creazione del branch non riuscita: ", created));
        // The local base branch keeps its commits; nothing resets it.
        branches.head = std::move(name);
    }

    if (dirty) {
        auto staged = TRY(git_run(git, { "add", "-A" }, folder));
        if (!staged.success)
            return make_error("Preparazione del commit non riuscita: " + staged.stderr_text);
        auto committed = TRY(git_run(git, { "commit", "-m", DEFAULT_COMMIT_MESSAGE }, folder));
        if (!committed.success)
            return make_error(prefixed_output("Commit non riuscito: ", committed));
    }

    auto counted = TRY(count_ahead_of_base(git, folder, branches.base));
    if (!counted.success)
        return make_error(
            fmt::format("Impossibile confrontare il branch con origin/{}: {}", branches.base, counted.stderr_text));
    if (read_count(counted.stdout_text).value_or(0) == 0)
        return make_error("Nessun commit da includere nella PR.");
    return branches;
}

ErrorOr<GitPrResult> git_create_pr(std::string_view cwd, GitContext const& context)
{
    auto prepared = prepare_pr_branch(cwd, context);
    if (!prepared)
        return GitPrResult { false, std::nullopt, std::move(prepared.error().message) };
    auto [head, base] = std::move(*prepared);
    if (head.empty())
        return GitPrResult { false, std::nullopt, "Impossibile determinare il branch della PR." };

    std::string folder(cwd);
    auto git = resolve_tool_path("git", context);
    auto pushed = TRY(git_run(git, { "push", "-u", "origin", "HEAD" }, folder));
    if (!pushed.success)
        return GitPrResult { false, std::nullopt, prefixed_output("Push non riuscito: ", pushed) };

    auto gh = resolve_tool_path("gh", context);
    auto created = git_run(gh, { "pr", "create", "--fill", "--base", base, "--head", head }, folder);
    if (!created)
        return GitPrResult { false, std::nullopt, NO_GH_TEXT };
    if (created->success) {
        std::optional<std::string> url;
        for (auto word : unicode::split_white_space(created->stdout_text)) {
            if (is_web_address(word)) {
                url = std::string(word);
                break;
            }
        }
        return GitPrResult { true, std::move(url), created->stdout_text };
    }
    // A pull request for the branch may exist already. The branch goes to gh as a bare
    // argument, so a name that reads as an option is not asked about.
    if (!head.starts_with('-')) {
        auto viewed = git_run(gh, { "pr", "view", head, "--json", "url", "-q", ".url" }, folder);
        if (viewed && viewed->success && is_web_address(viewed->stdout_text))
            return GitPrResult { true, viewed->stdout_text, viewed->stdout_text };
    }
    return GitPrResult { false, std::nullopt, combined_output(*created) };
}

} // namespace zephrin::git_tools
