/*
 * Gathers a folder's git state into one GitStatus through reads awaited one after another. The
 * checkout comes first, since it supplies the git program, the folder and the branch for the rest;
 * without one the default value is returned. The remaining reads each fill their own fields, and
 * one that cannot be started leaves those at their defaults instead of failing the whole. Files
 * with line counts come first in the list, then the untracked ones.
 */
#include "core/git_tools/git_status.h"

#include "base/text/ascii.h"
#include "base/text/unicode.h"

namespace zephrin::git_tools {

namespace {

    // "added<TAB>deleted<TAB>path" per changed tracked file; "-" counts (binary) read as 0.
    void add_line_counts(GitStatus& status, std::string_view numstat)
    {
        for (auto line : split_lines(numstat)) {
            std::vector<std::string_view> fields;
            size_t start = 0;
            // At most three fields are taken: "3<TAB>1<TAB>src/a.cpp" adds 3 and 1 to the totals
            // and one entry to the files. A line with fewer is skipped.
            while (fields.size() < 3) {
                size_t tab = line.find('\t', start);
                fields.push_back(line.substr(start, tab == std::string_view::npos ? line.npos : tab - start));
                if (tab == std::string_view::npos)
                    break;
                start = tab + 1;
            }
            if (fields.size() < 3)
                continue;
            auto added = read_count(unicode::trim_white_space(fields[0])).value_or(0);
            auto deleted = read_count(unicode::trim_white_space(fields[1])).value_or(0);
            status.files.push_back({ std::string(unicode::trim_white_space(fields[2])), added, deleted, false });
            status.additions += added;
            status.deletions += deleted;
        }
    }

    bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

    // NUL-terminated records "XY path"; a rename or copy is followed by its source path.
    void add_file_states(GitStatus& status, std::string_view listing, std::vector<GitFileStat>& untracked)
    {
        auto records = ascii::split_non_empty(listing, '\0');
        for (size_t index = 0; index < records.size(); ++index) {
            auto record = records[index];
            // Counted before any check, so a record that is skipped below still counts as a
            // changed file.
            ++status.changed_files;
            if (record.size() < 2 || static_cast<unsigned char>(record[0]) >= 0x80
                || static_cast<unsigned char>(record[1]) >= 0x80)
                continue;
            if (record[0] == 'R' || record[0] == 'C') {
                // Steps over the source path, which is a record of its own; otherwise it would be
                // read as a state and the rename counted twice.
                ++index;
                continue;
            }
            if (record.substr(0, 2) != "??" || record.size() == 2)
                continue;
            if (record.size() > 3 && is_continuation_byte(record[3]))
                continue;
            untracked.push_back(
                { std::string(record.size() == 3 ? std::string_view() : record.substr(3)), 0, 0, true });
        }
    }

} // namespace

Task<ErrorOr<GitStatus>> git_status(Runtime& runtime, std::string cwd, GitContext context)
{
    auto checkout = CO_TRY(co_await open_checkout(runtime, std::move(cwd), std::move(context)));
    if (!checkout)
        co_return GitStatus {};
    // These refer into the checkout, which lives in the coroutine's frame across the awaits; only
    // its branch is moved out below.
    auto const& git = checkout->git;
    auto const& folder = checkout->folder;
    GitStatus status;
    status.is_repo = true;
    status.branch = std::move(checkout->branch);

    if (auto numstat = co_await git_read(runtime, git,
            argv("diff", "HEAD", "--numstat", "--no-renames", NO_DIFF_PROGRAMS, NO_TEXT_CONVERSION, NO_SUBMODULE_RUNS),
            folder);
        numstat && numstat->success)
        add_line_counts(status, numstat->stdout_text);

    std::vector<GitFileStat> untracked;
    if (auto states = co_await git_read(runtime, git, argv("status", "--porcelain", "-z", NO_SUBMODULE_RUNS), folder))
        add_file_states(status, states->stdout_text, untracked);
    status.files.insert(status.files.end(), untracked.begin(), untracked.end());

    if (auto counts
        = co_await git_read(runtime, git, argv("rev-list", "--left-right", "--count", "@{upstream}...HEAD"), folder);
        counts && counts->success) {
        // The command fails when the branch has no upstream, so its success sets the flag. The
        // left count holds commits only the upstream has, the right one those only HEAD has:
        // "2<TAB>5" means 2 behind and 5 ahead.
        status.has_upstream = true;
        auto words = unicode::split_white_space(counts->stdout_text);
        if (!words.empty())
            status.behind = read_count(words[0]).value_or(0);
        if (words.size() > 1)
            status.ahead = read_count(words[1]).value_or(0);
    }
    co_return status;
}

} // namespace zephrin::git_tools
