#pragma once

#include "base/error.h"
#include "core/git_tools/git_records.h"
#include "core/git_tools/git_runner.h"

#include <string>
#include <string_view>

namespace zephrin::git_tools {

inline constexpr char const BINARY_NOTICE[] = "File binario: nessuna anteprima disponibile.";
inline constexpr size_t DIFF_LIMIT = 200000;
// A file read for an untracked diff that git could not make is read whole; beyond this
// size it is refused rather than held in memory.
inline constexpr uint64_t BUILT_DIFF_FILE_LIMIT = 64 * 1024 * 1024;

// The diff of one file of the work tree for the change preview: a tracked file against
// HEAD, an untracked one as wholly added. `path` is relative to the top folder and must
// stay inside it. Binary content gives BINARY_NOTICE; the text is cut at DIFF_LIMIT.
Task<ErrorOr<GitFileDiff>> git_file_diff(Runtime&, std::string cwd, std::string path, GitContext);

// The diff text of a finished git run: the notice for output that is not UTF-8 or that
// holds a "Binary files " line, else the cut text.
GitFileDiff finish_file_diff(std::string path, std::string_view output, bool untracked);

struct CutText {
    std::string_view text;
    bool cut { false };
};

// A text longer than DIFF_LIMIT ends just before its last line feed within the limit
// (or, without one, at the last character boundary within it).
CutText cut_diff_text(std::string_view text);

} // namespace zephrin::git_tools
