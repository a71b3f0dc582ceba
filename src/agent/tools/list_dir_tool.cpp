/*
 * Lists one folder as text for a tool call: folders first, then a name order in which letter case
 * only breaks ties. ListDirTool::execute turns the argument into a folder path and hands it to
 * list_dir_job, which reads the entries, sorts them through precomputed keys, cuts the list and
 * has format_dir_entry_lines write the lines. Failures come back as values and end as refused
 * outputs. No state is kept between calls.
 */
#include "agent/tools/list_dir_tool.h"

#include "agent/paths/agent_paths.h"
#include "agent/text/text.h"
#include "agent/tools/file_access.h"
#include "agent/tools/workspace_guard.h"
#include "base/text/unicode.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <numeric>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace zephrin::agent {

namespace {

    // Per character of a name: its class (0 other, 1 numeric, 2 alphabetic), its full
    // lower-case mapping, and whether it is upper case.
    struct NameKey {
        // The three vectors run in parallel, one element per decoded character, so one index
        // addresses the same character in each.
        std::vector<int> classes;
        std::vector<std::string> lowers;
        std::vector<bool> uppers;
    };

    int character_class(UChar32 character)
    {
        // Tested first, so a character that is both alphabetic and a number, such as the Roman
        // numeral U+2160, gets 2.
        if (u_hasBinaryProperty(character, UCHAR_ALPHABETIC))
            return 2;
        switch (u_charType(character)) {
        case U_DECIMAL_DIGIT_NUMBER:
        case U_LETTER_NUMBER:
        case U_OTHER_NUMBER:
            return 1;
        default:
            return 0;
        }
    }

    NameKey name_key(std::string_view name)
    {
        NameKey key;
        auto const* bytes = reinterpret_cast<uint8_t const*>(name.data());
        int32_t const length = static_cast<int32_t>(name.size());
        int32_t index = 0;
        while (index < length) {
            int32_t const begin = index;
            UChar32 character = 0;
            // Moves index past the character it read, and past at least one byte of an ill-formed
            // sequence, so the loop ends on any input. A negative character marks such a sequence;
            // it is classed as U+FFFD.
            U8_NEXT(bytes, index, length, character);
            if (character < 0)
                character = 0xFFFD;
            key.classes.push_back(character_class(character));
            key.lowers.push_back(
                unicode::to_lower(name.substr(static_cast<size_t>(begin), static_cast<size_t>(index - begin))));
            key.uppers.push_back(u_hasBinaryProperty(character, UCHAR_UPPERCASE));
        }
        return key;
    }

    std::weak_ordering compare_keys(NameKey const& a, NameKey const& b)
    {
        size_t const common = std::min(a.classes.size(), b.classes.size());
        for (size_t i = 0; i < common; ++i) {
            // The class decides before the text does: "a-b" sorts before "a1" because at index 1
            // class 0 is less than class 1.
            if (auto order = a.classes[i] <=> b.classes[i]; order != 0)
                return order;
            if (int order = a.lowers[i].compare(b.lowers[i]); order != 0)
                return order < 0 ? std::weak_ordering::less : std::weak_ordering::greater;
        }
        // Length comes before letter case, so "Apple" precedes "apples" although it has the
        // capital.
        if (a.classes.size() != b.classes.size())
            return a.classes.size() <=> b.classes.size();
        // Reached only when the names are equal but for case. The first difference decides: "aB"
        // precedes "Ab", since index 0 is lower case in the former.
        for (size_t i = 0; i < common; ++i) {
            if (a.uppers[i] != b.uppers[i])
                return a.uppers[i] ? std::weak_ordering::greater : std::weak_ordering::less;
        }
        return std::weak_ordering::equivalent;
    }

} // namespace

std::weak_ordering compare_entry_names(std::string_view a, std::string_view b)
{
    return compare_keys(name_key(a), name_key(b));
}

void format_dir_entry_lines(
    std::string_view folder, std::vector<DirEntry> const& entries, std::vector<std::string>& out)
{
    for (auto const& entry : entries) {
        if (entry.is_folder) {
            out.push_back(entry.name + "/");
            continue;
        }
        struct stat info { };
        std::string path = path_from_text(folder, entry.name);
        // Follows links, so a link to a file shows the target's size; a dangling link falls
        // through to the bare name.
        if (::stat(path.c_str(), &info) == 0)
            out.push_back(fmt::format("{} ({} bytes)", entry.name, info.st_size));
        else
            out.push_back(entry.name);
    }
}

ErrorOr<std::string> list_dir_job(std::string const& folder)
{
    DIR* listing = ::opendir(folder.c_str());
    if (!listing) {
        // Saved at once, because later calls may overwrite errno.
        int const error_number = errno;
        return make_error(path_error_message(error_number, "scandir", folder), error_kind_of_errno(error_number));
    }
    std::vector<DirEntry> entries;
    while (dirent* entry = ::readdir(listing)) {
        std::string_view raw = entry->d_name;
        if (raw == "." || raw == "..")
            continue;
        bool is_folder = entry->d_type == DT_DIR;
        // Some file systems don't report a type. Links aren't followed here, so a link to a folder
        // counts as a non-folder, just as it does when d_type says DT_LNK.
        if (entry->d_type == DT_UNKNOWN) {
            struct stat info { };
            is_folder
                = ::fstatat(::dirfd(listing), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
        }
        entries.push_back(DirEntry { unicode::decode_utf8_lossy(raw), is_folder });
    }
    ::closedir(listing);

    // Keys are built once per entry, as decoding inside the comparison would repeat for every
    // pair. keys[i] belongs to entries[i], so the sort permutes indexes and leaves both vectors in
    // place.
    std::vector<NameKey> keys;
    keys.reserve(entries.size());
    for (auto const& entry : entries)
        keys.push_back(name_key(entry.name));
    std::vector<size_t> order(entries.size());
    std::iota(order.begin(), order.end(), size_t { 0 });
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        if (entries[a].is_folder != entries[b].is_folder)
            return entries[a].is_folder;
        return compare_keys(keys[a], keys[b]) < 0;
    });

    // Cutting after the sort keeps the first names in order, not the first ones read, and spares
    // the dropped entries a stat call.
    size_t const shown_count = std::min(entries.size(), LIST_DIR_MAX_ENTRIES);
    std::vector<DirEntry> shown;
    shown.reserve(shown_count);
    for (size_t i = 0; i < shown_count; ++i)
        shown.push_back(std::move(entries[order[i]]));
    std::vector<std::string> lines;
    format_dir_entry_lines(folder, shown, lines);

    std::string body = lines.empty() ? "(empty directory)" : fmt::format("{}", fmt::join(lines, "\n"));
    // Moving names out leaves the size of entries unchanged, so it still counts everything read:
    // 620 entries give "[120 more entries not shown]".
    if (entries.size() > LIST_DIR_MAX_ENTRIES)
        body += fmt::format("\n[{} more entries not shown]", entries.size() - LIST_DIR_MAX_ENTRIES);
    return body;
}

std::string ListDirTool::description() const
{
    return "List the entries of a directory. Directories are suffixed with \"/\".";
}

Json ListDirTool::parameters() const
{
    return Json {
        { "properties",
            Json { { "path",
                Json { { "description", "Directory path (default: current working directory)." },
                    { "type", "string" } } } } },
        { "type", "object" },
    };
}

ErrorOr<std::string> ListDirTool::summary_arg(Json const& arguments) const
{
    Json const* path = tool_argument(arguments, "path");
    // A missing and a null path both read as ".", the same folder execute sets as its default.
    if (!path || path->is_null())
        return ".";
    return js_value_to_text(path);
}

ToolOutput ListDirTool::execute(Json const& arguments, ToolContext& context) const
{
    WorkspacePathOptions options;
    options.default_path = ".";
    auto folder = workspace_resolve_path(tool_path_summary(arguments), context.cwd, context.root, options);
    if (!folder)
        return ToolOutput::refused(folder.error().message);
    // The token is checked here, before the blocking job, which doesn't receive it.
    if (context.cancel.stop_requested())
        return ToolOutput::refused("the tool call was cancelled");
    auto result = list_dir_job(*folder);
    if (!result)
        return ToolOutput::refused(result.error().message);
    return ToolOutput::success(std::move(*result));
}

} // namespace zephrin::agent
