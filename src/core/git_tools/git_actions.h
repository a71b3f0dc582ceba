#pragma once

#include "base/error.h"
#include "core/git_tools/git_records.h"
#include "core/git_tools/git_runner.h"
#include "records/agent_hosting.h"

#include <string>
#include <string_view>

// The git operations that change or publish a session's working folder. Each runs its
// processes one after another, as a task on a runner (git_task.h: on the runtime, no
// thread held while git works) or blocking the calling thread. An operation either
// returns its record, whose `ok` may be false with a text for the user, or fails with
// the text that rejects the interface's call.
namespace zephrin::git_tools {

inline constexpr char const DEFAULT_COMMIT_MESSAGE[] = "Modifiche dell'agente";
inline constexpr char const INVALID_BRANCH_TEXT[] = "Nome branch non valido.";
inline constexpr char const NO_GH_TEXT[] = "GitHub CLI (gh) non trovato: installala per creare le PR.";

// The current branch and the local branch names; both empty outside a repository.
[[nodiscard]] ErrorOr<GitBranchList> git_branches(std::string_view cwd, GitContext const&);

// Checks out `branch` (trimmed), or creates it with `create`. A blank name, one that
// begins with "-" or one with white space inside is refused without running git.
[[nodiscard]] ErrorOr<records::ActionResult> git_switch_branch(
    std::string_view cwd, std::string_view branch, bool create, GitContext const&);

// Stages everything and commits it; a blank message commits DEFAULT_COMMIT_MESSAGE.
[[nodiscard]] ErrorOr<records::ActionResult> git_commit(
    std::string_view cwd, std::string_view message, GitContext const&);

// Pushes the current branch, once more with "-u origin HEAD" when it has no upstream.
[[nodiscard]] ErrorOr<records::ActionResult> git_push(std::string_view cwd, GitContext const&);

// The branch a pull request proposes and the branch it targets.
struct PrBranches {
    std::string head;
    std::string base;
};

// Gets the changes onto a branch worth proposing: on the base branch a new
// "agent/local-changes-<stamp>" branch takes them; pending changes are committed.
[[nodiscard]] ErrorOr<PrBranches> prepare_pr_branch(std::string_view cwd, GitContext const&);

// The branch a pull request from `head` targets: origin's HEAD, else the HEAD branch of
// origin's report, else head itself when it is "main" or "master", else origin's "main"
// or "master", else "main".
std::string detect_base_branch(std::string const& git, std::string const& cwd, std::string const& head);

// "agent/local-changes-<local time>" with "-2" to "-999" added until neither a local
// branch nor one on origin has the name.
std::string unique_agent_branch_name(std::string const& git, std::string const& cwd, GitContext const&);

// Opens a pull request with gh after preparing and pushing the branch. Every failure
// before the push is a record; a git that cannot be started for the push fails.
[[nodiscard]] ErrorOr<records::GitPrResult> git_create_pr(std::string_view cwd, GitContext const&);

// The same operations as tasks on a runner.
GitTask<GitBranchList> git_branches(GitRunner&, std::string cwd, GitContext);
GitTask<records::ActionResult> git_switch_branch(
    GitRunner&, std::string cwd, std::string branch, bool create, GitContext);
GitTask<records::ActionResult> git_commit(GitRunner&, std::string cwd, std::string message, GitContext);
GitTask<records::ActionResult> git_push(GitRunner&, std::string cwd, GitContext);
GitTask<PrBranches> prepare_pr_branch(GitRunner&, std::string cwd, GitContext);
GitTask<std::string> detect_base_branch(GitRunner&, std::string git, std::string cwd, std::string head);
GitTask<std::string> unique_agent_branch_name(GitRunner&, std::string git, std::string cwd, GitContext);
GitTask<records::GitPrResult> git_create_pr(GitRunner&, std::string cwd, GitContext);

} // namespace zephrin::git_tools
