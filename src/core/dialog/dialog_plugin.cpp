/*
 * Runs the `message`, `open` and `save` commands: each checks its arguments, hands an options
 * record to the shell's dialog host and suspends as a coroutine until the host's callback delivers
 * the answer. `message` builds its record through message_options, which draws on kind_of and
 * buttons_of; `open` and `save` share pick, told apart by a Pick value. Bad arguments end a
 * command before a dialog is requested. Paths the user picked are added to the file-system scope
 * before they are returned, so a path is already admitted when the caller sees it. The functions
 * here keep no state between calls.
 */
#include "core/dialog/dialog_plugin.h"

#include "base/async/task.h"
#include "base/json/json_record.h"
#include "base/json/strict_json.h"
#include "shell/acl_fs_scope.h"
#include "shell/app.h"
#include "shell/arguments.h"
#include "shell/dialogs.h"
#include "shell/serve.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <memory>

namespace zephrin::dialog_plugin {

namespace fs = std::filesystem;

namespace {

    using shell::Arguments;
    using shell::CommandResult;

    struct Filter {
        std::string name;
        std::vector<std::string> extensions;

        static constexpr auto json_record()
        {
            return json::record("DialogFilter", json::Absent::Omit, json::field("name", &Filter::name),
                json::field("extensions", &Filter::extensions));
        }
    };

    // The options of an open or save dialog. Members the desktop has no use for
    // (canCreateDirectories, pickerMode, ...) are read past.
    struct PickOptions {
        std::optional<std::string> title;
        // An empty string counts as not given.
        std::optional<std::string> default_path;
        std::optional<std::vector<Filter>> filters;
        // Read only for an open dialog, as is `multiple`; a save dialog treats both as false.
        std::optional<bool> directory;
        std::optional<bool> multiple;
        // Has an effect only together with `directory`: it decides whether the scope admits the
        // picked folder's whole tree.
        std::optional<bool> recursive;

        static constexpr auto json_record()
        {
            return json::record("DialogOptions", json::Absent::Omit, json::field("title", &PickOptions::title),
                json::field("defaultPath", &PickOptions::default_path), json::field("filters", &PickOptions::filters),
                json::field("directory", &PickOptions::directory), json::field("multiple", &PickOptions::multiple),
                json::field("recursive", &PickOptions::recursive))
                .object_only();
        }
    };

    // An absent kind means Info. The comparison is exact, so "Warning" with a capital is refused,
    // with an error that lists the accepted names.
    ErrorOr<shell::MessageDialogOptions::Kind> kind_of(Arguments const& arguments)
    {
        using Kind = shell::MessageDialogOptions::Kind;
        auto kind = arguments.optional_text("kind");
        if (!kind || *kind == "info")
            return Kind::Info;
        if (*kind == "warning")
            return Kind::Warning;
        if (*kind == "error")
            return Kind::Error;
        static constexpr std::array<std::string_view, 3> KINDS = { "info", "warning", "error" };
        return std::unexpected(arguments.invalid("kind", json::unknown_variant_text(*kind, KINDS)));
    }

    // The button labels of a message dialog, the first one the default: "Ok", "OkCancel",
    // "YesNo", "YesNoCancel", {"OkCustom": a}, {"OkCancelCustom": [a, b]},
    // {"YesNoCancelCustom": [a, b, c]}, or the older okLabel / cancelLabel pair.
    ErrorOr<std::vector<std::string>> buttons_of(Arguments const& arguments)
    {
        Json const* buttons = &arguments.json("buttons");
        if (buttons && buttons->is_string()) {
            auto const& kind = buttons->get_ref<std::string const&>();
            if (kind == "Ok")
                return std::vector<std::string> { "Ok" };
            if (kind == "OkCancel")
                return std::vector<std::string> { "Ok", "Cancel" };
            if (kind == "YesNo")
                return std::vector<std::string> { "Yes", "No" };
            if (kind == "YesNoCancel")
                return std::vector<std::string> { "Yes", "No", "Cancel" };
            static constexpr std::array<std::string_view, 7> KINDS
                = { "Ok", "OkCancel", "YesNo", "YesNoCancel", "OkCustom", "OkCancelCustom", "YesNoCancelCustom" };
            return std::unexpected(arguments.invalid("buttons", json::unknown_variant_text(kind, KINDS)));
        }
        if (buttons && buttons->is_object()) {
            static constexpr std::array<std::pair<std::string_view, size_t>, 3> CUSTOM
                = { { { "OkCustom", 1 }, { "OkCancelCustom", 2 }, { "YesNoCancelCustom", 3 } } };
            // The object must have exactly one member, and its name must be in the table. An
            // object with two members is skipped at every turn, even if one of the names is known,
            // and ends in the general error below the loop.
            for (auto [kind, count] : CUSTOM) {
                auto found = buttons->find(kind);
                if (buttons->size() != 1 || found == buttons->end())
                    continue;
                // One label comes bare, several as a list.
                std::vector<std::string> labels;
                // A value that is neither a string nor a list made up of strings leaves `labels`
                // empty, so the count check below reports it as well. {"OkCancelCustom": ["Go"]}
                // yields one label where two are needed and is refused; {"OkCustom": ["Go"]}
                // passes just like the bare "Go".
                if (found->is_string())
                    labels.push_back(found->get<std::string>());
                else if (found->is_array()
                    && std::ranges::all_of(*found, [](Json const& label) { return label.is_string(); }))
                    labels = found->get<std::vector<std::string>>();
                if (labels.size() != count)
                    return std::unexpected(arguments.invalid(
                        "buttons", fmt::format("{} takes {} button label{}", kind, count, count == 1 ? "" : "s")));
                return labels;
            }
            return std::unexpected(arguments.invalid("buttons", "expected one of the custom button kinds"));
        }
        // Only null goes on to the older label pair; a number, a boolean or a list is refused
        // here.
        if (buttons && !buttons->is_null())
            return std::unexpected(
                arguments.invalid("buttons", json::invalid_type_text(json::describe_value(*buttons), "button kind")));

        std::vector<std::string> listed;
        // Read only when no button kind is given, so they are checked only then.
        auto optional_label = [&](std::string_view key) -> ErrorOr<std::optional<std::string>> {
            Json const& label = arguments.json(key);
            if (label.is_null())
                return std::nullopt;
            if (!label.is_string())
                return std::unexpected(
                    arguments.invalid(key, json::invalid_type_text(json::describe_value(label), "a string")));
            return label.get<std::string>();
        };
        // An empty label counts as missing, so the alias is tried next. The alias is not looked at
        // when the first key holds text, which means a wrongly typed alias is an error only when
        // it is needed. The result is empty when neither key gives a label.
        auto first_label = [&](std::string_view key, std::string_view alias) -> ErrorOr<std::string> {
            auto label = TRY(optional_label(key));
            if (!label || label->empty())
                label = TRY(optional_label(alias));
            return label.value_or("");
        };
        auto ok = TRY(first_label("okLabel", "okButtonLabel"));
        auto cancel = TRY(first_label("cancelLabel", "cancelButtonLabel"));
        if (!ok.empty())
            listed.push_back(std::move(ok));
        // The first entry is the default button, so a cancel label on its own must not come first:
        // cancelLabel "Stop" alone gives ["Ok", "Stop"]. With neither label the list stays empty.
        if (!cancel.empty()) {
            if (listed.empty())
                listed.push_back("Ok");
            listed.push_back(std::move(cancel));
        }
        return listed;
    }

    // Stops at the first argument that fails, so when both kind and buttons are wrong the error
    // names the kind.
    ErrorOr<shell::MessageDialogOptions> message_options(Arguments const& arguments)
    {
        shell::MessageDialogOptions options;
        options.message = arguments.text("message");
        options.title = arguments.optional_text("title").value_or("");
        options.kind = TRY(kind_of(arguments));
        options.buttons = TRY(buttons_of(arguments));
        // Ties the dialog to the window the command came from.
        options.parent_window = arguments.caller().label;
        return options;
    }

    ErrorOr<PickOptions> pick_options(Arguments const& arguments)
    {
        Json const& found = arguments.json("options");
        // Options are not required: the defaults give an open dialog for one file, or a plain save
        // dialog.
        if (found.is_null())
            return PickOptions {};
        auto options = json::read_value<PickOptions>(found);
        if (!options)
            return std::unexpected(arguments.invalid("options", options.error().message));
        return options;
    }

    // A dialog's answer comes from its callback, which the desktop may hold as a
    // copyable function.
    Task<CommandResult> message(Arguments& arguments)
    {
        auto options = CO_TRY(message_options(arguments));
        shell::App& app = arguments.app();
        // The lambda may capture by reference because `options` and `app` live in the coroutine's
        // frame, which stays in place while it is suspended.
        auto answer = co_await completion_of<shell::MessageDialogAnswer>(
            [&](std::function<void(shell::MessageDialogAnswer)> done) {
                shell::dialogs(app).show_message(app, std::move(options), std::move(done));
            });
        // A failure from the host becomes the command's error, whereas an answer without a label
        // is a normal result and becomes null.
        auto chosen = CO_TRY(answer);
        co_return CommandResult(chosen ? Json(*chosen) : Json());
    }

    enum class Pick {
        Open,
        Save,
    };

    // Carries both file commands from options to result. The save case is folded into the flags at
    // the start, so the later steps need only look at `directory` and `multiple`.
    Task<CommandResult> pick(Arguments& arguments, Pick kind)
    {
        auto options = CO_TRY(pick_options(arguments));
        shell::FileDialogOptions dialog;
        bool const save = kind == Pick::Save;
        bool const directory = !save && options.directory.value_or(false);
        bool const multiple = !save && options.multiple.value_or(false);
        bool const recursive = options.recursive.value_or(false);
        dialog.kind = save ? shell::FileDialogOptions::Kind::Save
            : directory    ? shell::FileDialogOptions::Kind::OpenFolder
                           : shell::FileDialogOptions::Kind::OpenFile;
        dialog.selection
            = multiple ? shell::FileDialogOptions::Selection::Multiple : shell::FileDialogOptions::Selection::Single;
        dialog.title = options.title.value_or("");
        if (options.default_path && !options.default_path->empty())
            dialog.default_path = fs::path(*options.default_path);
        // value_or yields a copy of the list that lives for the whole loop, so its strings can be
        // moved out while `options` stays intact.
        for (auto& filter : options.filters.value_or(std::vector<Filter> {}))
            dialog.filters.push_back({ std::move(filter.name), std::move(filter.extensions) });
        dialog.parent_window = arguments.caller().label;

        shell::App& app = arguments.app();
        // Fetched before the wait and kept in the frame, ready for use when the answer arrives.
        auto scope = shell::FsScope::of(app);
        auto answer
            = co_await completion_of<shell::FileDialogAnswer>([&](std::function<void(shell::FileDialogAnswer)> done) {
                  shell::dialogs(app).pick_files(app, std::move(dialog), std::move(done));
              });
        auto chosen = CO_TRY(answer);
        // A cancelled dialog and an empty list are treated alike: the result is null and the scope
        // is left unchanged. The check also guarantees that `picked[0]` exists below.
        if (!chosen || chosen->empty())
            co_return Json();
        Json picked = Json::array();
        for (auto const& path : *chosen) {
            // What the user chose, and only that, becomes reachable.
            if (directory)
                scope->allow_directory(path, recursive ? shell::Recursive::Yes : shell::Recursive::No);
            else
                scope->allow_file(path);
            picked.push_back(path.string());
        }
        // The shape follows the request, not the number of paths: with `multiple` set, one chosen
        // file still comes back as a list of one, and without it the bare path is returned.
        co_return CommandResult(multiple && !save ? std::move(picked) : std::move(picked[0]));
    }

    using namespace shell::params;

    // The labels are checked by the body, and only when no button kind is given; the
    // kind's and the buttons' values are the body's too.
    constexpr shell::Param MESSAGE[] = { text("message"), optional_text("title"), optional_text("kind"),
        optional_any_json("buttons"), optional_any_json("okLabel"), optional_any_json("okButtonLabel"),
        optional_any_json("cancelLabel"), optional_any_json("cancelButtonLabel") };
    constexpr shell::Param PICK[] = { optional_any_json("options") };
    // A dialog opens on the calling thread and answers from its callback.
    constexpr shell::CommandSpec DIALOG_COMMANDS[] = {
        { "message", MESSAGE, shell::Mode::Sync, shell::Owner::AppShell },
        { "open", PICK, shell::Mode::Sync, shell::Owner::AppShell },
        { "save", PICK, shell::Mode::Sync, shell::Owner::AppShell },
    };

} // namespace

DialogPlugin::DialogPlugin()
    : m_commands(DIALOG_COMMANDS)
{
    MUST(m_commands.bind("message", message));
    MUST(m_commands.bind("open", [](Arguments& arguments) { return pick(arguments, Pick::Open); }));
    MUST(m_commands.bind("save", [](Arguments& arguments) { return pick(arguments, Pick::Save); }));
}

} // namespace zephrin::dialog_plugin
