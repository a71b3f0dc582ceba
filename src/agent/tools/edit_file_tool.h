#pragma once

#include "agent/tools/agent_tool.h"
#include "base/error.h"
#include "base/json/json.h"

#include <cstddef>
#include <string>
#include <string_view>

// The tool "edit_file": replaces an exact piece of an existing file inside the workspace,
// refusing when the piece is missing or ambiguous.
namespace zephrin::agent {

enum class ReplaceAll {
    No,
    Yes,
};

struct TextEdit {
    std::string text;
    size_t count = 0;
};

// Replaces the non-overlapping occurrences of `old_text`, found left to right, byte for
// byte. Refuses (the message is the tool's text) when the two texts are equal, when
// `old_text` is empty or missing, and when it occurs more than once without ReplaceAll.
// Works on bytes, so a text that is not valid UTF-8 keeps its bytes outside the matches.
[[nodiscard]] ErrorOr<TextEdit> edit_replace_text(
    std::string_view text, std::string_view old_text, std::string_view new_text, ReplaceAll);

// Holds nothing; any thread may call it; `execute` blocks on the file system.
class EditFileTool final : public FileTool {
public:
    std::string name() const override { return "edit_file"; }
    std::string description() const override;
    Json parameters() const override;
    bool is_read_only() const override { return false; }
    bool writes_file() const override { return true; }
    ErrorOr<std::string> summary_arg(Json const& arguments) const override;
    ToolOutput execute(Json const& arguments, ToolContext& context) const override;
};

} // namespace zephrin::agent
