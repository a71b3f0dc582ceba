#include "agent/tools/read_file_tool.h"

#include "agent/text/text.h"
#include "agent/tools/workspace_guard.h"
#include "base/text/unicode.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <vector>

namespace zephrin::agent {

namespace {

    constexpr size_t BINARY_PROBE_BYTES = 4096;

    std::vector<std::string_view> split_lines(std::string_view text)
    {
        std::vector<std::string_view> lines;
        size_t start = 0;
        while (true) {
            size_t end = text.find('\n', start);
            if (end == std::string_view::npos) {
                lines.push_back(text.substr(start));
                return lines;
            }
            lines.push_back(text.substr(start, end - start));
            start = end + 1;
        }
    }

} // namespace

std::string format_read_result(std::string_view bytes, uint64_t size, double offset, double limit)
{
    if (bytes.substr(0, BINARY_PROBE_BYTES).find('\0') != std::string_view::npos)
        return fmt::format("[binary file, {} bytes — not shown]", size);

    std::string text = unicode::decode_utf8_lossy(bytes);
    auto lines = split_lines(text);
    double const count = static_cast<double>(lines.size());

    // The window follows a script's slice(first, first + limit) on the list of lines.
    double const start = std::isnan(offset) ? offset : std::max(offset, 1.0);
    double const first = start - 1;
    double const begin = std::isnan(first) ? 0 : std::min(std::trunc(first), count);
    double const end_value = (std::isnan(limit) ? limit : std::min(limit, READ_FILE_MAX_LINES)) + first;
    double end = 0;
    if (!std::isnan(end_value)) {
        end = std::trunc(end_value);
        end = end < 0 ? std::max(count + end, 0.0) : std::min(end, count);
    }

    std::string body;
    uint64_t units = 0;
    size_t taken = 0;
    for (double index = begin; index < end; ++index) {
        std::string_view line = lines[static_cast<size_t>(index)];
        std::string cut;
        if (unicode::utf16_length(line) > READ_FILE_MAX_LINE_UNITS) {
            cut = std::string(truncate_utf16(line, READ_FILE_MAX_LINE_UNITS)) + "… [line truncated]";
            line = cut;
        }
        std::string formatted = fmt::format("{:>6}\t{}", js_number_text(start + static_cast<double>(taken)), line);
        uint64_t length = unicode::utf16_length(formatted);
        if (taken > 0 && units + length + 1 > READ_FILE_MAX_UNITS)
            break;
        if (taken > 0)
            body += '\n';
        body += formatted;
        units += length + 1;
        ++taken;
    }
    if (taken == 0)
        body = "(empty file)";

    double const remaining = count - (first + static_cast<double>(taken));
    if (remaining > 0)
        body += fmt::format("\n[{} more lines — use offset={} to continue]", js_number_text(remaining),
            js_number_text(start + static_cast<double>(taken)));
    return body;
}

ErrorOr<std::string> read_file_blocking(
    std::string const& path, std::string const& root, double offset, double limit, uint64_t max_bytes)
{
    auto content = TRY(read_regular_file(path, root, max_bytes));
    return format_read_result(content.bytes, content.size, offset, limit);
}

std::string ReadFileTool::description() const
{
    return fmt::format("Read a file from the filesystem. Returns numbered lines. Reads up to {} lines or about "
                       "25,000 characters per call; when more remain, the result ends with the offset to continue "
                       "from.",
        js_number_text(READ_FILE_MAX_LINES));
}

Json ReadFileTool::parameters() const
{
    return Json {
        { "properties",
            Json {
                { "limit", Json { { "description", "Maximum number of lines to read." }, { "type", "number" } } },
                { "offset",
                    Json { { "description", "1-based line number to start reading from." }, { "type", "number" } } },
                { "path", file_path_property() },
            } },
        { "required", Json::array({ "path" }) },
        { "type", "object" },
    };
}

ErrorOr<std::string> ReadFileTool::summary_arg(Json const& arguments) const { return tool_path_summary(arguments); }

ToolOutput ReadFileTool::execute(Json const& arguments, ToolContext& context) const
{
    auto path = workspace_resolve_path(tool_path_summary(arguments), context.cwd, context.root);
    if (!path)
        return ToolOutput::refused(path.error().message);
    if (context.cancel.stop_requested())
        return ToolOutput::refused("the tool call was cancelled");
    auto result = read_file_blocking(*path, context.root, tool_number_argument(arguments, "offset", 1),
        tool_number_argument(arguments, "limit", READ_FILE_MAX_LINES));
    if (!result)
        return ToolOutput::refused(result.error().message);
    return ToolOutput::success(std::move(*result));
}

} // namespace zephrin::agent
