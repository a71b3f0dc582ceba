/*
 * Turns a glob call's arguments into a list of matching paths: the folder is resolved through the
 * workspace guard first, then walked, and the hits become plain text. Nothing is kept between
 * calls, and the hits' order is passed on as the walk gives it, with no sorting here.
 */
#include "agent/tools/glob_tool.h"

#include "agent/text/text.h"
#include "agent/tools/file_access.h"
#include "agent/tools/search_walk.h"
#include "agent/tools/workspace_guard.h"

namespace zephrin::agent {

std::string search_summary_arg(Json const& arguments) { return js_value_to_text(tool_argument(arguments, "pattern")); }

std::string format_glob_result(std::vector<GlobMatch> const& hits)
{
    if (hits.empty())
        return "No files matched.";
    std::string text;
    // The cap applies to the text only; the full hit count is still needed for the closing line.
    size_t shown = std::min(hits.size(), GLOB_SHOWN_MATCHES);
    for (size_t i = 0; i < shown; ++i) {
        if (i > 0)
            text += '\n';
        text += hits[i].rel_path;
    }
    // With 203 hits, 200 paths are followed by "[3 more matches not shown]"; exactly 200 add no
    // line. The test also keeps the unsigned subtraction from wrapping.
    if (hits.size() > GLOB_SHOWN_MATCHES)
        text += "\n[" + std::to_string(hits.size() - GLOB_SHOWN_MATCHES) + " more matches not shown]";
    return text;
}

std::string GlobTool::description() const
{
    return "Find files by glob pattern (e.g. \"**/*.ts\", \"src/**/config.*\"). Results are sorted by modification "
           "time "
           "(most recent first). Common build/dependency directories are skipped.";
}

Json GlobTool::parameters() const
{
    return Json {
        { "type", "object" },
        { "properties",
            {
                { "pattern",
                    { { "type", "string" }, { "description", "Glob pattern to match against relative file paths." } } },
                { "path",
                    { { "type", "string" },
                        { "description", "Directory to search in (default: current working directory)." } } },
            } },
        { "required", Json::array({ "pattern" }) },
    };
}

ErrorOr<std::string> GlobTool::summary_arg(Json const& arguments) const { return search_summary_arg(arguments); }

ToolOutput GlobTool::execute(Json const& arguments, ToolContext& context) const
{
    // A relative path depends on both `cwd` and `root`, so both go to the guard.
    auto root = workspace_resolve_path(
        js_value_to_text(tool_argument(arguments, "path")), context.cwd, context.root, { .default_path = "." });
    // Returning here keeps a rejected folder from being walked.
    if (!root)
        return ToolOutput::refused(root.error().message);
    std::string pattern = js_value_to_text(tool_argument(arguments, "pattern"));
    return ToolOutput::success(format_glob_result(glob_collect_files(*root, pattern)));
}

} // namespace zephrin::agent
