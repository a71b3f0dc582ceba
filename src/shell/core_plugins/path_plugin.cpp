#include "shell/core_plugins/path_plugin.h"

#include "shell/acl_folders.h"
#include "shell/app.h"
#include "shell/argument_reader.h"
#include "shell/serve.h"

#include <algorithm>
#include <filesystem>

namespace zephrin::shell::core_plugins {

namespace fs = std::filesystem;

namespace {

    std::string normalised(fs::path const& path)
    {
        std::string text = path.lexically_normal().string();
        return text.empty() ? "." : text;
    }

    // Trailing separators name the same path ("a/b/" is "a/b"), except for the root.
    std::string_view without_trailing_slashes(std::string_view text)
    {
        while (text.size() > 1 && text.ends_with('/'))
            text.remove_suffix(1);
        return text;
    }

    ErrorOr<BaseDirectory> directory_argument(ArgumentReader const& arguments)
    {
        Json const* value = arguments.find("directory");
        std::optional<BaseDirectory> directory;
        if (value && value->is_number_unsigned())
            directory = base_directory_from_number(value->get<uint64_t>());
        else if (value && value->is_string())
            directory = base_directory_from_name(value->get<std::string>());
        if (!directory)
            return std::unexpected(arguments.invalid("directory", "expected a base directory"));
        return *directory;
    }

} // namespace

bool PathPlugin::invoke(std::string_view command, InvokeCall& call)
{
    App& app = *call.app;
    ArgumentReader arguments(call);
    auto run = [&]() -> std::optional<CommandResult> {
        if (command == "resolve_directory") {
            auto directory = directory_argument(arguments);
            if (!directory)
                return std::unexpected(directory.error());
            auto path = arguments.optional_text("path");
            if (!path)
                return std::unexpected(path.error());
            fs::path folder = resolve_base_directory(*directory, app.folders());
            if (*path && !(*path)->empty())
                folder /= **path;
            return Json(normalised(folder));
        }
        if (command == "resolve") {
            auto paths = arguments.texts("paths");
            if (!paths)
                return std::unexpected(paths.error());
            std::error_code error;
            fs::path resolved = fs::current_path(error);
            for (auto const& path : *paths)
                resolved /= path;
            return Json(normalised(resolved));
        }
        if (command == "join") {
            auto paths = arguments.texts("paths");
            if (!paths)
                return std::unexpected(paths.error());
            // Parts are joined as text, so an absolute part does not discard the ones before it.
            std::string joined;
            for (auto const& path : *paths) {
                if (path.empty())
                    continue;
                if (!joined.empty())
                    joined.push_back('/');
                joined += path;
            }
            return Json(normalised(joined));
        }
        constexpr std::string_view ON_ONE_PATH[] = { "normalize", "is_absolute", "dirname", "extname", "basename" };
        if (std::ranges::find(ON_ONE_PATH, command) == std::end(ON_ONE_PATH))
            return std::nullopt;
        auto path = arguments.text("path");
        if (!path)
            return std::unexpected(path.error());
        if (command == "normalize")
            return Json(normalised(*path));
        if (command == "is_absolute")
            return Json(fs::path(*path).is_absolute());
        fs::path trimmed(without_trailing_slashes(*path));
        if (command == "dirname") {
            if (!trimmed.has_relative_path())
                return Json(trimmed.string().empty() ? "." : trimmed.string());
            std::string parent = trimmed.parent_path().string();
            return Json(parent.empty() ? "." : parent);
        }
        if (command == "extname") {
            std::string extension = trimmed.filename().extension().string();
            if (extension.size() < 2)
                return make_error("the path has no extension: " + *path);
            return Json(extension.substr(1));
        }
        if (command == "basename") {
            auto ext = arguments.optional_text("ext");
            if (!ext)
                return std::unexpected(ext.error());
            std::string name = trimmed.filename().string();
            if (*ext && !(*ext)->empty() && name.size() > (*ext)->size() && name.ends_with(**ext))
                name.resize(name.size() - (*ext)->size());
            return Json(name);
        }
        return std::nullopt;
    };
    return serve_if_known(call, run);
}

} // namespace zephrin::shell::core_plugins
