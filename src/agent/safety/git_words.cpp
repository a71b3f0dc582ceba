/*
 * Checks words against fixed lists, where one unlisted word fails the whole command, and maps tool
 * names through a chain of exact comparisons; nothing here keeps state.
 */
#include "agent/safety/git_words.h"

#include "base/text/unicode.h"

#include <algorithm>
#include <array>

namespace zephrin::agent {

namespace {

    // Words are matched whole, so a cluster such as "-av" is refused although "-a" and "-v" are
    // both listed.
    constexpr std::array<std::string_view, 8> GIT_BRANCH_WORDS { "-a", "-r", "-v", "-vv", "--all", "--list",
        "--remotes", "--show-current" };

    // Entries must stay lower case: words are lower-cased before the lookup, so a capital here
    // could never match.
    constexpr std::array<std::string_view, 10> GIT_STATUS_WORDS { "-s", "-b", "--short", "--branch", "--porcelain",
        "--porcelain=v1", "--porcelain=v2", "--untracked-files=no", "--untracked-files=all",
        "--untracked-files=normal" };

    template<size_t N> bool is_listed(std::array<std::string_view, N> const& list, std::string_view word)
    {
        return std::ranges::find(list, word) != list.end();
    }

} // namespace

bool git_branch_flags_allowed(std::span<std::string_view const> words)
{
    return std::ranges::all_of(words, [](std::string_view word) { return is_listed(GIT_BRANCH_WORDS, word); });
}

bool git_status_flags_allowed(std::span<std::string_view const> words)
{
    // Full Unicode lower-casing, as the words' peers do it: a Kelvin sign in
    // "--untrac\u212Aed-files=no" reads as "k".
    return std::ranges::all_of(
        words, [](std::string_view word) { return is_listed(GIT_STATUS_WORDS, unicode::to_lower(word)); });
}

std::string_view tool_short_name(std::string_view tool)
{
    if (tool == "read_file")
        return "read";
    if (tool == "write_file")
        return "write";
    if (tool == "edit_file")
        return "edit";
    if (tool == "list_dir")
        return "ls";
    if (tool == "glob")
        return "find";
    // This view still points at the caller's characters, unlike the literals above, so it is valid
    // only as long as they are.
    return tool;
}

} // namespace zephrin::agent
