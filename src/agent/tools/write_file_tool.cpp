/*
 * Replaces the whole content of a workspace file with the text in the call's arguments. The path
 * is resolved first, against the call's folder and root, and the write is then given the same
 * root; a failure at either step becomes a refusal with that step's message, and success reports
 * the path and size.
 */
#include "agent/tools/write_file_tool.h"

#include "agent/text/text.h"
#include "agent/tools/file_access.h"
#include "agent/tools/workspace_guard.h"

#include <fmt/format.h>

namespace zephrin::agent {

std::string WriteFileTool::description() const
{
    return "Write a file to the filesystem, creating parent directories as needed. Overwrites existing content. For "
           "partial changes to an existing file prefer edit_file.";
}

Json WriteFileTool::parameters() const
{
    return Json {
        { "properties",
            Json {
                { "content", Json { { "description", "Full file content to write." }, { "type", "string" } } },
                { "path", file_path_property() },
            } },
        { "required", Json::array({ "path", "content" }) },
        { "type", "object" },
    };
}

ErrorOr<std::string> WriteFileTool::summary_arg(Json const& arguments) const { return tool_path_summary(arguments); }

ToolOutput WriteFileTool::execute(Json const& arguments, ToolContext& context) const
{
    WorkspacePathOptions options;
    options.allow_missing = AllowMissing::Yes;
    // The path comes from the same helper as the call's label, so the label and the write read the
    // argument alike.
    auto path = workspace_resolve_path(tool_path_summary(arguments), context.cwd, context.root, options);
    if (!path)
        return ToolOutput::refused(path.error().message);
    // A text argument is written as it stands; only other values are rendered into a copy.
    Json const* argument = tool_argument(arguments, "content");
    // Declared before the reference below, which may bind to it and must not outlive it.
    std::string rendered;
    if (!argument || !argument->is_string())
        rendered = js_value_to_text(argument);
    std::string const& content = argument && argument->is_string() ? argument->get_ref<std::string const&>() : rendered;

    auto written = write_workspace_file(*path, content, context.root, CreateFile::Yes);
    if (!written)
        return ToolOutput::refused(written.error().message);
    // The size counts bytes, not characters: "é" in UTF-8 counts as 2.
    return ToolOutput::success(fmt::format("Wrote {} bytes to {}", content.size(), *path));
}

} // namespace zephrin::agent
