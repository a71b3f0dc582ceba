#pragma once

#include "base/error.h"
#include "core/git_tools/git_records.h"
#include "core/git_tools/git_runner.h"
#include "records/agent_hosting.h"

#include <string>
#include <string_view>

// The git operations that change or publish a session's working folder. Each is a task
// (base/async/task.h) that runs its processes one after another on the runtime, holding no
// thread while git works. An operation either
// returns its record, whose `ok` may be false with a text for the user, or fails with
// the text that rejects the interface's call.
namespace zephrin::git_tools {

inline constexpr char const DEFAULT_COMMIT_MESSAGE[] = "Modifiche dell'agente";
inline constexpr char const INVALID_BRANCH_TEXT[] = "Nome branch non valido.";
inline constexpr char const NO_GH_TEXT[] = "GitHub CLI (gh) non trovato: installala per creare le PR.";

// The current branch and the local branch names; both empty outside a repository.
Task<ErrorOr<GitBranchList>> git_branches(Runtime&, std::string cwd, GitContext);

// Checks out `branch` (trimmed), or creates it with `create`. A blank name, one that
// begins with "-" or one with white space inside is refused without running git.
Task<ErrorOr<records::ActionResult>> git_switch_branch(
    Runtime&, std::string cwd, std::string branch, bool create, GitContext);

// Stages everything and commits it; a blank message commits DEFAULT_COMMIT_MESSAGE.
Task<ErrorOr<records::ActionResult>> git_commit(Runtime&, std::string cwd, std::string message, GitContext);

// Pushes the current branch, once more with "-u origin HEAD" when it has no upstream.
Task<ErrorOr<records::ActionResult>> git_push(Runtime&, std::string cwd, GitContext);

// The branch a pull request proposes and the branch it targets.
struct PrBranches {
    std::string head;
    std::string base;
};

// Gets the changes onto a branch worth proposing: on the base branch a new
// "agent/local-changes-<stamp>" branch takes them; pending changes are committed.
Task<ErrorOr<PrBranches>> prepare_pr_branch(Runtime&, std::string cwd, GitContext);

// The branch a pull request from `head` targets: origin's HEAD, else the HEAD branch of
// origin's report, else head itself when it is "main" or "master", else origin's "main"
// or "master", else "main". Never fails.
Task<ErrorOr<std::string>> detect_base_branch(Runtime&, std::string git, std::string cwd, std::string head);

// "agent/local-changes-<local time>" with "-2" to "-999" added until neither a local
// branch nor one on origin has the name. Never fails.
Task<ErrorOr<std::string>> unique_agent_branch_name(Runtime&, std::string git, std::string cwd, GitContext);

// Opens a pull request with gh after preparing and pushing the branch. Every failure
// before the push is a record; a git that cannot be started for the push fails.
Task<ErrorOr<records::GitPrResult>> git_create_pr(Runtime&, std::string cwd, GitContext);

} // namespace zephrin::git_tools
