#include "core/dialog/dialog_plugin.h"

#include "shell/acl_fs_scope.h"
#include "shell/app.h"
#include "shell/dialogs.h"

#include <fmt/format.h>
#include <memory>

namespace zephrin::dialog_plugin {

namespace fs = std::filesystem;

namespace {

    Json const& arguments_of(shell::InvokeCall const& call)
    {
        static Json const empty = Json::object();
        auto const* json = std::get_if<Json>(&call.payload);
        return json && json->is_object() ? *json : empty;
    }

    std::string text_of(Json const& object, std::string_view key)
    {
        auto found = object.find(key);
        return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
    }

    bool flag_of(Json const& object, std::string_view key)
    {
        auto found = object.find(key);
        return found != object.end() && found->is_boolean() && found->get<bool>();
    }

    std::vector<shell::FileFilter> filters_of(Json const& options)
    {
        std::vector<shell::FileFilter> filters;
        auto found = options.find("filters");
        if (found == options.end() || !found->is_array())
            return filters;
        for (auto const& entry : *found) {
            if (!entry.is_object())
                continue;
            shell::FileFilter filter { text_of(entry, "name"), {} };
            if (auto extensions = entry.find("extensions"); extensions != entry.end() && extensions->is_array()) {
                for (auto const& extension : *extensions) {
                    if (extension.is_string())
                        filter.extensions.push_back(extension.get<std::string>());
                }
            }
            filters.push_back(std::move(filter));
        }
        return filters;
    }

    // The button labels of a message dialog, the first one the default: "Ok", "OkCancel",
    // "YesNo", "YesNoCancel", {"OkCustom": a}, {"OkCancelCustom": [a, b]},
    // {"YesNoCancelCustom": [a, b, c]}, or the older okLabel / cancelLabel pair.
    std::vector<std::string> buttons_of(Json const& arguments)
    {
        auto buttons = arguments.find("buttons");
        if (buttons != arguments.end() && buttons->is_string()) {
            auto const& kind = buttons->get_ref<std::string const&>();
            if (kind == "OkCancel")
                return { "Ok", "Cancel" };
            if (kind == "YesNo")
                return { "Yes", "No" };
            if (kind == "YesNoCancel")
                return { "Yes", "No", "Cancel" };
            return { "Ok" };
        }
        if (buttons != arguments.end() && buttons->is_object() && buttons->size() == 1) {
            Json const& labels = buttons->begin().value();
            if (labels.is_string())
                return { labels.get<std::string>() };
            std::vector<std::string> listed;
            if (labels.is_array()) {
                for (auto const& label : labels) {
                    if (label.is_string())
                        listed.push_back(label.get<std::string>());
                }
            }
            if (!listed.empty())
                return listed;
        }
        std::vector<std::string> listed;
        for (auto key : { "okLabel", "okButtonLabel" }) {
            if (auto label = text_of(arguments, key); !label.empty()) {
                listed.push_back(label);
                break;
            }
        }
        for (auto key : { "cancelLabel", "cancelButtonLabel" }) {
            if (auto label = text_of(arguments, key); !label.empty()) {
                if (listed.empty())
                    listed.push_back("Ok");
                listed.push_back(label);
                break;
            }
        }
        return listed;
    }

    void message(shell::InvokeCall& call)
    {
        Json const& arguments = arguments_of(call);
        auto text = arguments.find("message");
        if (text == arguments.end() || !text->is_string()) {
            std::move(call.responder).reject("invalid args `message` for command `message`: expected a string");
            return;
        }
        shell::MessageDialogOptions options;
        options.message = text->get<std::string>();
        options.title = text_of(arguments, "title");
        std::string kind = text_of(arguments, "kind");
        options.kind = kind == "warning" ? shell::MessageDialogOptions::Kind::Warning
            : kind == "error"            ? shell::MessageDialogOptions::Kind::Error
                                         : shell::MessageDialogOptions::Kind::Info;
        options.buttons = buttons_of(arguments);
        options.parent_window = call.caller.label;
        auto responder = std::make_shared<shell::Responder>(std::move(call.responder));
        shell::dialogs(*call.app).show_message(
            *call.app, std::move(options), [responder](shell::MessageDialogAnswer answer) {
                if (!answer) {
                    std::move(*responder).reject(Json(answer.error().message));
                    return;
                }
                std::move(*responder).resolve(*answer ? Json(**answer) : Json(nullptr));
            });
    }

    void pick(shell::InvokeCall& call, std::string_view command)
    {
        Json const& arguments = arguments_of(call);
        static Json const no_options = Json::object();
        auto found = arguments.find("options");
        Json const& options = found != arguments.end() && found->is_object() ? *found : no_options;

        shell::FileDialogOptions dialog;
        bool const save = command == "save";
        bool const directory = !save && flag_of(options, "directory");
        bool const multiple = !save && flag_of(options, "multiple");
        bool const recursive = flag_of(options, "recursive");
        dialog.kind = save ? shell::FileDialogOptions::Kind::Save
            : directory    ? shell::FileDialogOptions::Kind::OpenFolder
                           : shell::FileDialogOptions::Kind::OpenFile;
        dialog.selection
            = multiple ? shell::FileDialogOptions::Selection::Multiple : shell::FileDialogOptions::Selection::Single;
        dialog.title = text_of(options, "title");
        if (auto path = text_of(options, "defaultPath"); !path.empty())
            dialog.default_path = fs::path(path);
        dialog.filters = filters_of(options);
        dialog.parent_window = call.caller.label;

        auto responder = std::make_shared<shell::Responder>(std::move(call.responder));
        auto scope = shell::FsScope::of(*call.app);
        shell::dialogs(*call.app).pick_files(*call.app, std::move(dialog),
            [responder, scope, save, directory, multiple, recursive](shell::FileDialogAnswer answer) {
                if (!answer) {
                    std::move(*responder).reject(Json(answer.error().message));
                    return;
                }
                if (!*answer || (*answer)->empty()) {
                    std::move(*responder).resolve(nullptr);
                    return;
                }
                Json picked = Json::array();
                for (auto const& path : **answer) {
                    // What the user chose, and only that, becomes reachable.
                    if (directory)
                        scope->allow_directory(path, recursive ? shell::Recursive::Yes : shell::Recursive::No);
                    else
                        scope->allow_file(path);
                    picked.push_back(path.string());
                }
                if (multiple && !save)
                    std::move(*responder).resolve(std::move(picked));
                else
                    std::move(*responder).resolve(std::move(picked[0]));
            });
    }

} // namespace

bool DialogPlugin::invoke(std::string_view command, shell::InvokeCall& call)
{
    if (command == "message")
        message(call);
    else if (command == "open" || command == "save")
        pick(call, command);
    else
        return false;
    return true;
}

} // namespace zephrin::dialog_plugin
