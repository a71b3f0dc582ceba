/*
 * Replaces an exact piece of text in a workspace file by reading the whole file, editing it in
 * memory and writing the whole result back. `execute` resolves the path first and hands the same
 * resolved path to the read and the write; the edit itself is a separate function that touches no
 * file. Each step that fails ends the call with a refusal before the next one runs, so a piece
 * that is missing or ambiguous leaves the file untouched.
 */
#include "agent/tools/edit_file_tool.h"

#include "agent/text/text.h"
#include "agent/tools/file_access.h"
#include "agent/tools/workspace_guard.h"
#include "base/text/unicode.h"

#include <fmt/format.h>
#include <vector>

namespace zephrin::agent {

namespace {

    constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

} // namespace

ErrorOr<TextEdit> edit_replace_text(
    std::string_view text, std::string_view old_text, std::string_view new_text, ReplaceAll replace_all)
{
    if (old_text == new_text)
        return make_error("old_string and new_string are identical.", ErrorKind::InvalidInput);
    // The search below moves on by the length of the old text, so an empty one would find the same
    // place forever.
    if (old_text.empty())
        return make_error("old_string must not be empty.", ErrorKind::InvalidInput);

    std::vector<size_t> matches;
    // Resuming after the whole match keeps matches from overlapping: "aa" in "aaaa" is found at 0
    // and 2, and the position 1 is skipped.
    for (size_t at = text.find(old_text); at != std::string_view::npos; at = text.find(old_text, at + old_text.size()))
        matches.push_back(at);
    // `execute` looks for this error kind to choose a more precise message, so it must stay
    // distinct from the other refusals here.
    if (matches.empty())
        return make_error("old_string not found in file. Read the file and match the exact text, including whitespace.",
            ErrorKind::NotFound);
    if (matches.size() > 1 && replace_all == ReplaceAll::No)
        return make_error(fmt::format("old_string matches {} locations. Provide a longer unique string, or set "
                                      "replace_all=true.",
                              matches.size()),
            ErrorKind::InvalidInput);

    TextEdit edit;
    edit.count = matches.size();
    // An upper bound, since the removed pieces are not subtracted; the appends below never have to
    // grow the buffer.
    edit.text.reserve(text.size() + matches.size() * new_text.size());
    size_t copied = 0;
    // `copied` is the end of the input already dealt with. For "a-b-c" with "-" replaced by "--",
    // the matches 1 and 3 append "a--" and "b--", `copied` ends at 4 and the tail "c" completes
    // "a--b--c". Inserted text is not searched again.
    for (size_t at : matches) {
        edit.text.append(text.substr(copied, at - copied));
        edit.text.append(new_text);
        copied = at + old_text.size();
    }
    edit.text.append(text.substr(copied));
    return edit;
}

std::string EditFileTool::description() const
{
    return "Replace an exact string in a file. old_string must match the file content exactly (including "
           "whitespace) and must be unique unless replace_all is true. Read the file first.";
}

Json EditFileTool::parameters() const
{
    return Json {
        { "properties",
            Json {
                { "new_string", Json { { "description", "Replacement text." }, { "type", "string" } } },
                { "old_string", Json { { "description", "Exact text to replace." }, { "type", "string" } } },
                { "path", file_path_property() },
                { "replace_all",
                    Json { { "description", "Replace every occurrence (default false)." }, { "type", "boolean" } } },
            } },
        { "required", Json::array({ "path", "old_string", "new_string" }) },
        { "type", "object" },
    };
}

ErrorOr<std::string> EditFileTool::summary_arg(Json const& arguments) const { return tool_path_summary(arguments); }

ToolOutput EditFileTool::execute(Json const& arguments, ToolContext& context) const
{
    auto path = workspace_resolve_path(tool_path_summary(arguments), context.cwd, context.root);
    if (!path)
        return ToolOutput::refused(path.error().message);
    auto content = read_regular_file(*path, context.root, MAX_TOOL_FILE_BYTES);
    if (!content)
        return ToolOutput::refused(content.error().message);

    std::string old_text = js_value_to_text(tool_argument(arguments, "old_string"));
    std::string new_text = js_value_to_text(tool_argument(arguments, "new_string"));
    // Judged by truthiness, so a missing flag means No, and a number other than 0 or a non-empty
    // text means Yes.
    auto replace_all = tool_flag_argument(arguments, "replace_all") ? ReplaceAll::Yes : ReplaceAll::No;

    // The edit works on the file's own bytes. For valid UTF-8 that is the same as working
    // on the decoded text; for anything else it keeps every byte outside the matches as it
    // was, instead of writing U+FFFD over each one that does not decode.
    auto edit = edit_replace_text(content->bytes, old_text, new_text, replace_all);
    if (!edit) {
        // Needs all three conditions: in a valid UTF-8 file U+FFFD may be a real character, so
        // there the general message stands.
        if (edit.error().kind == ErrorKind::NotFound && !unicode::is_valid_utf8(content->bytes)
            && old_text.find(REPLACEMENT_CHARACTER) != std::string::npos)
            return ToolOutput::refused(
                "old_string contains U+FFFD, which stands for bytes of this file that are not valid UTF-8; "
                "they cannot be matched. Replace a piece of the file without them.");
        return ToolOutput::refused(edit.error().message);
    }

    // With CreateFile::No a file that has vanished since the read is refused, not made again.
    auto written = write_workspace_file(*path, edit->text, context.root, CreateFile::No);
    if (!written)
        return ToolOutput::refused(written.error().message);
    return ToolOutput::success(fmt::format("Replaced {} occurrence(s) in {}", edit->count, *path));
}

} // namespace zephrin::agent
