/*
 * Builds the preview diff of one work tree file, from git where it can and otherwise from the
 * file's own bytes. The requested path is first judged as text, before git sees it. The index then
 * picks the route: a listed path is compared with HEAD, while another must have its folder resolve
 * inside the top folder before git compares it with /dev/null. Git's output and the built text
 * both go through the same cut, and content that is not UTF-8 gives the notice instead. Nothing is
 * kept between calls.
 */
#include "core/git_tools/git_diff.h"

#include "base/files/file_read.h"
#include "base/text/unicode.h"

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zephrin::git_tools {

namespace {

    constexpr std::string_view OUTSIDE_TEXT = "Il percorso deve restare nella cartella di lavoro.";
    constexpr std::string_view BINARY_MARKER = "Binary files ";

    bool is_separator(char c) { return c == '/' || c == '\\'; }

    // Refuses what could leave the work tree or read as another kind of path on any
    // platform: a leading separator, a drive ("C:"), a ".." component.
    bool stays_inside(std::string_view path)
    {
        if (path.empty() || is_separator(path.front()))
            return false;
        if (path.size() >= 2 && path[1] == ':'
            && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')))
            return false;
        // Whole components are compared, so "a/../b" yields "a", then "..", and is refused, while
        // "a..b" is a single component and passes.
        size_t start = 0;
        while (start <= path.size()) {
            size_t end = start;
            while (end < path.size() && !is_separator(path[end]))
                ++end;
            if (path.substr(start, end - start) == "..")
                return false;
            start = end + 1;
        }
        return true;
    }

    ErrorOr<std::string> read_file(std::filesystem::path const& file, std::string_view shown)
    {
        // The message names the path as the caller gave it, not the joined one that is opened.
        auto fail = [&](int error_number) {
            return make_error(fmt::format("Impossibile leggere il file {}: {}", shown, os_error_text(error_number)),
                error_kind_of_errno(error_number));
        };
        // A FIFO or a device would never end or would block the reader: refused.
        auto content = read_file_at_most(file, BUILT_DIFF_FILE_LIMIT);
        if (!content)
            return fail(content.error().os_error);
        return content;
    }

    // Judged on the real place, so a link cannot show a file from outside the work tree.
    // A place that does not exist passes: the diff or the read then fails and says why.
    bool resolves_inside(std::filesystem::path const& top, std::filesystem::path const& file)
    {
        std::error_code error;
        auto real_top = std::filesystem::canonical(top, error);
        if (error)
            return true;
        auto real_file = std::filesystem::canonical(file, error);
        if (error)
            return true;
        // The comparison goes by component: with top "/work", "/work/a" gives "a" and passes,
        // while "/work2/a" gives "../work2/a" and is refused.
        auto relative = real_file.lexically_relative(real_top);
        return !relative.empty() && *relative.begin() != "..";
    }

    ErrorOr<GitFileDiff> built_untracked_diff(std::string const& top, std::string const& path)
    {
        auto file = std::filesystem::path(top) / path;
        // The whole path is resolved here, last component included, where the caller checked only
        // its folder: this route reads the file's content itself.
        if (!resolves_inside(top, file))
            return make_error(std::string(OUTSIDE_TEXT), ErrorKind::PermissionDenied);
        auto content = TRY(read_file(file, path));
        if (!unicode::is_valid_utf8(content))
            return GitFileDiff { path, BINARY_NOTICE, true, false };
        auto lines = split_lines(content);
        // The hunk header must state the number of "+" lines that follow: "a\nb\n" splits into two
        // lines, so it reads "+1,2", followed by "+a" and "+b".
        std::string text = fmt::format("diff --git a/{0} b/{0}\nnew file mode 100644\n--- /dev/null\n+++ b/{0}\n"
                                       "@@ -0,0 +1,{1} @@\n",
            path, lines.size());
        for (auto line : lines) {
            text += '+';
            text += line;
            text += '\n';
        }
        auto cut = cut_diff_text(text);
        return GitFileDiff { path, std::string(cut.text), true, cut.cut };
    }

} // namespace

CutText cut_diff_text(std::string_view text)
{
    if (text.size() <= DIFF_LIMIT)
        return { text, false };
    // Reading text[boundary] is in range because the text is longer than the limit. If a
    // three-byte character starts at 199999, byte 200000 is a continuation byte, so the boundary
    // steps back once and the character is left out whole.
    size_t boundary = DIFF_LIMIT;
    while (boundary > 0 && (static_cast<unsigned char>(text[boundary]) & 0xC0) == 0x80 && DIFF_LIMIT - boundary < 3)
        --boundary;
    auto head = text.substr(0, boundary);
    size_t line_feed = head.rfind('\n');
    if (line_feed != std::string_view::npos)
        head = head.substr(0, line_feed);
    return { head, true };
}

GitFileDiff finish_file_diff(std::string path, std::string_view output, bool untracked)
{
    if (!unicode::is_valid_utf8(output))
        return { std::move(path), BINARY_NOTICE, untracked, false };
    // Only a line's start counts. Content lines in a diff begin with "+", "-" or a space, so a
    // file that merely contains these words is still shown.
    for (auto line : split_lines(output)) {
        if (line.starts_with(BINARY_MARKER))
            return { std::move(path), BINARY_NOTICE, untracked, false };
    }
    auto cut = cut_diff_text(output);
    return { std::move(path), std::string(cut.text), untracked, cut.cut };
}

Task<ErrorOr<GitFileDiff>> git_file_diff(Runtime& runtime, std::string cwd, std::string requested, GitContext context)
{
    CO_TRY(ensure_work_folder(cwd));
    std::string path(unicode::trim_white_space(requested));
    if (path.empty() || path.find('\0') != std::string::npos)
        co_return make_error("Percorso file non valido.", ErrorKind::InvalidInput);
    if (!stays_inside(path))
        co_return make_error(std::string(OUTSIDE_TEXT), ErrorKind::InvalidInput);

    auto git = resolve_tool_path("git", context);
    // The path is relative to the top folder, so the later runs start there; when git does not
    // name one, the session's folder stands in.
    std::string top(cwd);
    if (auto found = co_await git_read(runtime, git, argv("rev-parse", "--show-toplevel"), top);
        found && found->success && !found->stdout_text.empty())
        top = found->stdout_text;

    // With --error-unmatch git fails for a path that is not in the index, so success alone answers
    // whether the file is tracked.
    auto tracked = co_await git_read(runtime, git, argv("ls-files", "--error-unmatch", "--", path), top);
    if (tracked && tracked->success) {
        // The raw form is needed: git_read would replace bad bytes with U+FFFD, and the UTF-8
        // check in finish_file_diff could then never fail.
        auto diff = CO_TRY(co_await git_read_raw(runtime, git,
            argv("diff", "HEAD", "--no-renames", NO_DIFF_PROGRAMS, NO_TEXT_CONVERSION, NO_SUBMODULE_RUNS, "--", path),
            top));
        if (diff.exit_code != 0)
            co_return make_error("git diff non riuscito: " + diff.stderr_text);
        co_return finish_file_diff(path, diff.stdout_bytes, false);
    }
    // Outside the index git follows links in the folders of the path.
    if (!resolves_inside(top, (std::filesystem::path(top) / path).parent_path()))
        co_return make_error(std::string(OUTSIDE_TEXT), ErrorKind::PermissionDenied);
    auto diff = co_await git_read_raw(
        runtime, git, argv("diff", "--no-index", NO_DIFF_PROGRAMS, NO_TEXT_CONVERSION, "--", "/dev/null", path), top);
    // With --no-index git exits with 1 when the two sides differ, which is the normal result here;
    // a larger code, or a run that could not start, leads to the built diff.
    if (diff && diff->exit_code <= 1)
        co_return finish_file_diff(path, diff->stdout_bytes, true);
    co_return built_untracked_diff(top, path);
}

} // namespace zephrin::git_tools
