/*
 * Computes path texts for pages without reading or changing a file. Each command is a free
 * function that takes its arguments, works on std::filesystem paths or plain text, and returns a
 * JSON value; the constructor only binds these functions to their names. Functions that build a
 * path finish in one shared normalising step, while those that take a path apart first drop its
 * trailing slashes. The plug-in keeps no state between calls, but resolve depends on the current
 * directory of the process.
 */
#include "shell/core_plugins/path_plugin.h"

#include "shell/acl_folders.h"
#include "shell/app.h"
#include "shell/arguments.h"

#include <filesystem>

namespace zephrin::shell::core_plugins {

namespace fs = std::filesystem;

// Named rather than anonymous: the core plug-ins share one unity batch.
namespace path_commands {

    // Works on the text alone, so "a/./b/../c" becomes "a/c" and symbolic links are not followed.
    // An empty path becomes ".", so the answer is never an empty text. A trailing separator
    // survives: "a/b/" stays "a/b/".
    std::string normalised(fs::path const& path)
    {
        std::string text = path.lexically_normal().string();
        return text.empty() ? "." : text;
    }

    // Trailing separators name the same path ("a/b/" is "a/b"), except for the root.
    std::string_view without_trailing_slashes(std::string_view text)
    {
        // Stopping at one character keeps the root: "///" shrinks to "/", not to an empty text.
        while (text.size() > 1 && text.ends_with('/'))
            text.remove_suffix(1);
        return text;
    }

    // Accepts a number or a name. A value of another type, or one that the lookup does not know,
    // leaves the optional empty and ends in the same error.
    ErrorOr<BaseDirectory> directory_argument(Arguments const& arguments)
    {
        Json const& value = arguments.json("directory");
        std::optional<BaseDirectory> directory;
        if (value.is_number_unsigned())
            directory = base_directory_from_number(value.get<uint64_t>());
        else if (value.is_string())
            directory = base_directory_from_name(value.get<std::string>());
        if (!directory)
            return std::unexpected(arguments.invalid("directory", "expected a base directory"));
        return *directory;
    }

    ErrorOr<OrderedJson> resolve_directory(Arguments& arguments)
    {
        auto directory = TRY(directory_argument(arguments));
        auto path = arguments.optional_text("path");
        // With no path, or an empty one, the answer is the folder itself. Appending an empty path
        // would add a trailing separator.
        fs::path folder = resolve_base_directory(directory, arguments.app().folders());
        if (path && !path->empty())
            folder /= *path;
        return OrderedJson(normalised(folder));
    }

    ErrorOr<OrderedJson> resolve(Arguments& arguments)
    {
        std::error_code error;
        // If the current directory cannot be read, this is an empty path and the parts are
        // resolved as relative ones.
        fs::path resolved = fs::current_path(error);
        // Appending an absolute part replaces what came before: from "/home", the parts "a", "/b",
        // "c" give "/b/c". This is where resolve differs from join.
        for (auto const& path : arguments.texts("paths"))
            resolved /= path;
        return OrderedJson(normalised(resolved));
    }

    ErrorOr<OrderedJson> join(Arguments& arguments)
    {
        // Parts are joined as text, so an absolute part does not discard the ones before it.
        std::string joined;
        for (auto const& path : arguments.texts("paths")) {
            // Skipping empty parts keeps ["", "a"] from turning into the absolute path "/a".
            if (path.empty())
                continue;
            if (!joined.empty())
                joined.push_back('/');
            // A part may bring its own slash: "a" and "/b" make "a//b", which normalising reduces
            // to "a/b". With no parts at all the answer is ".".
            joined += path;
        }
        return OrderedJson(normalised(joined));
    }

    ErrorOr<OrderedJson> normalize(Arguments& arguments) { return OrderedJson(normalised(arguments.text("path"))); }

    ErrorOr<OrderedJson> is_absolute(Arguments& arguments)
    {
        return OrderedJson(fs::path(arguments.text("path")).is_absolute());
    }

    ErrorOr<OrderedJson> dirname(Arguments& arguments)
    {
        // Without the trimming, the parent of "/a/b/" would be "/a/b"; with it, the answer is
        // "/a".
        fs::path trimmed(without_trailing_slashes(arguments.text("path")));
        // True for an empty text, answered with ".", and for a bare root, which is its own parent.
        if (!trimmed.has_relative_path())
            return OrderedJson(trimmed.string().empty() ? "." : trimmed.string());
        // A single name such as "a" has an empty parent, reported as ".".
        std::string parent = trimmed.parent_path().string();
        return OrderedJson(parent.empty() ? "." : parent);
    }

    ErrorOr<OrderedJson> extname(Arguments& arguments)
    {
        std::string const& path = arguments.text("path");
        std::string extension = fs::path(without_trailing_slashes(path)).filename().extension().string();
        // An extension of one character is a lone dot, as in "name.", and counts as none. A
        // leading dot starts no extension, so ".profile" fails here too.
        if (extension.size() < 2)
            return make_error("the path has no extension: " + path);
        // The dot is left out, and only the last extension counts: "a.tar.gz" gives "gz".
        return OrderedJson(extension.substr(1));
    }

    ErrorOr<OrderedJson> basename(Arguments& arguments)
    {
        auto ext = arguments.optional_text("ext");
        std::string name = fs::path(without_trailing_slashes(arguments.text("path"))).filename().string();
        // The suffix is cut only from a longer name: "a.txt" less ".txt" is "a", but a file named
        // ".txt" keeps its name. The suffix is compared as plain text and needs no dot.
        if (ext && !ext->empty() && name.size() > ext->size() && name.ends_with(*ext))
            name.resize(name.size() - ext->size());
        return OrderedJson(name);
    }

    using namespace params;

    // The base directory is checked by its body, whose text names a base directory.
    constexpr Param RESOLVE_DIRECTORY[] = { optional_any_json("directory"), optional_text("path") };
    constexpr Param PATHS[] = { texts("paths") };
    constexpr Param PATH[] = { text("path") };
    constexpr Param BASENAME[] = { text("path"), optional_text("ext") };

    constexpr CommandSpec COMMANDS[] = {
        { "basename", BASENAME, Mode::Sync, Owner::AppShell },
        { "dirname", PATH, Mode::Sync, Owner::AppShell },
        { "extname", PATH, Mode::Sync, Owner::AppShell },
        { "is_absolute", PATH, Mode::Sync, Owner::AppShell },
        { "join", PATHS, Mode::Sync, Owner::AppShell },
        { "normalize", PATH, Mode::Sync, Owner::AppShell },
        { "resolve", PATHS, Mode::Sync, Owner::AppShell },
        { "resolve_directory", RESOLVE_DIRECTORY, Mode::Sync, Owner::AppShell },
    };

} // namespace path_commands

PathPlugin::PathPlugin()
    : m_commands(path_commands::COMMANDS)
{
    using namespace path_commands;
    MUST(m_commands.bind("basename", basename));
    MUST(m_commands.bind("dirname", dirname));
    MUST(m_commands.bind("extname", extname));
    MUST(m_commands.bind("is_absolute", is_absolute));
    MUST(m_commands.bind("join", join));
    MUST(m_commands.bind("normalize", normalize));
    MUST(m_commands.bind("resolve", resolve));
    MUST(m_commands.bind("resolve_directory", resolve_directory));
}

} // namespace zephrin::shell::core_plugins
