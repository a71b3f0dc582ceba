// The permission manifests of the shell's core command groups and of its plug-ins.
// Commands are listed once; their allow and deny permissions follow from the allow/deny
// rule, and the file-system catalogue is expanded from its folder stems.

#include "app/capabilities.h"
#include "app/capabilities_settings.h"

#include <ranges>

namespace zephrin::app {

using shell::ManifestTable;
using shell::Permission;
using shell::PermissionManifest;
using shell::PermissionSet;

namespace {

    // "a b c" -> {"a", "b", "c"}: the tables below list names the way they are read.
    std::vector<std::string_view> words(std::string_view text)
    {
        // The views point into the text rather than copy it, so that text must outlive the list.
        // Here the texts are string constants, which live as long as the program.
        std::vector<std::string_view> list;
        for (auto word : std::views::split(text, ' ')) {
            std::string_view view(word.begin(), word.end());
            // Two spaces in a row, or one at the end of a table line, give an empty piece, which
            // is dropped. An empty text gives an empty list.
            if (!view.empty())
                list.push_back(view);
        }
        return list;
    }

    // Makes owning copies, because permissions and sets store strings while the tables are read as
    // views.
    std::vector<std::string> strings(std::vector<std::string_view> const& list) { return { list.begin(), list.end() }; }

    PermissionSet default_set(std::vector<std::string> members)
    {
        return PermissionSet { .identifier = "default", .description = {}, .members = std::move(members) };
    }

    // A manifest that follows the allow/deny rule, with a default set of identifiers.
    PermissionManifest rule_manifest(std::string_view commands, std::optional<std::string_view> default_members)
    {
        // The two arguments are written differently: commands are bare names such as
        // "get_current", while default members are complete identifiers such as
        // "allow-get-current", taken as they stand and not checked against the manifest.
        PermissionManifest manifest;
        shell::add_command_permissions(manifest, words(commands));
        // No value and an empty text are different cases: std::nullopt leaves the manifest's
        // default set untouched, while "" stores a default set without members.
        if (default_members)
            manifest.default_set = default_set(strings(words(*default_members)));
        return manifest;
    }

    // Unlike the plug-ins' default members, the default commands here are bare command names;
    // add_core_manifests turns them into allow identifiers.
    struct CoreGroup {
        std::string_view name;
        std::string_view commands;
        // Commands whose allow permissions make the default set, in stored order.
        std::string_view default_commands;
    };

    // Neighbouring literals are joined without a separator, so a piece that is continued must end
    // with a space: without the one after "print", the webview group would list a single command
    // "printreparent". A default command must also stand in its group's command list, or the
    // default set would name a permission the manifest does not have. A new group has to be added
    // to CORE_DEFAULT_ORDER as well, or its defaults stay out of "core".
    constexpr CoreGroup CORE_GROUPS[] = {
        { "app",
            "app_hide app_show bundle_type default_window_icon exit fetch_data_store_identifiers identifier name "
            "register_listener remove_data_store remove_listener set_app_theme set_dock_visibility shell_version "
            "supports_multiple_windows version",
            "version name shell_version identifier bundle_type register_listener remove_listener "
            "supports_multiple_windows" },
        { "event", "emit emit_to listen unlisten", "listen unlisten emit emit_to" },
        { "image", "from_bytes from_path new rgba size", "new from_bytes from_path rgba size" },
        { "menu",
            "append create_default get insert is_checked is_enabled items new popup prepend remove remove_at "
            "set_accelerator set_as_app_menu set_as_help_menu_for_nsapp set_as_window_menu "
            "set_as_windows_menu_for_nsapp "
            "set_checked set_enabled set_icon set_text text",
            "new append prepend insert remove remove_at items get popup create_default set_as_app_menu "
            "set_as_window_menu "
            "text set_text is_enabled set_enabled set_accelerator set_as_windows_menu_for_nsapp "
            "set_as_help_menu_for_nsapp "
            "is_checked set_checked set_icon" },
        { "path", "basename dirname extname is_absolute join normalize resolve resolve_directory",
            "resolve_directory resolve normalize join dirname extname basename is_absolute" },
        { "resources", "close", "close" },
        { "tray",
            "get_by_id new remove_by_id set_icon set_icon_as_template set_icon_with_as_template set_menu "
            "set_show_menu_on_left_click set_temp_dir_path set_title set_tooltip set_visible",
            "new get_by_id remove_by_id set_icon set_menu set_tooltip set_title set_visible set_temp_dir_path "
            "set_icon_as_template set_icon_with_as_template set_show_menu_on_left_click" },
        { "webview",
            "clear_all_browsing_data create_webview create_webview_window get_all_webviews internal_toggle_devtools "
            "print "
            "reparent set_webview_auto_resize set_webview_background_color set_webview_focus set_webview_position "
            "set_webview_size set_webview_zoom webview_close webview_hide webview_position webview_show webview_size",
            "get_all_webviews webview_position webview_size internal_toggle_devtools" },
        { "window",
            "activity_name available_monitors center close create current_monitor cursor_position destroy "
            "get_all_windows "
            "hide inner_position inner_size internal_toggle_maximize is_always_on_top is_closable is_decorated "
            "is_enabled "
            "is_focused is_fullscreen is_maximizable is_maximized is_minimizable is_minimized is_resizable is_visible "
            "maximize minimize monitor_from_point outer_position outer_size primary_monitor request_user_attention "
            "scale_factor scene_identifier set_always_on_bottom set_always_on_top set_background_color set_badge_count "
            "set_badge_label set_closable set_content_protected set_cursor_grab set_cursor_icon set_cursor_position "
            "set_cursor_visible set_decorations set_effects set_enabled set_focus set_focusable set_fullscreen "
            "set_fullscreen_on_monitor set_icon set_ignore_cursor_events set_max_size set_maximizable set_min_size "
            "set_minimizable set_overlay_icon set_position set_progress_bar set_resizable set_shadow "
            "set_simple_fullscreen "
            "set_size set_size_constraints set_skip_taskbar set_theme set_title set_title_bar_style "
            "set_visible_on_all_workspaces show start_dragging start_resize_dragging theme title toggle_maximize "
            "unmaximize unminimize",
            "get_all_windows scale_factor inner_position outer_position inner_size outer_size is_fullscreen "
            "is_minimized "
            "is_maximized is_focused is_decorated is_resizable is_maximizable is_minimizable is_closable is_visible "
            "is_enabled title current_monitor primary_monitor monitor_from_point available_monitors cursor_position "
            "theme "
            "is_always_on_top activity_name scene_identifier internal_toggle_maximize" },
    };

    // The "core" default set gathers the groups' default sets in this order.
    constexpr std::string_view CORE_DEFAULT_ORDER = "path event window webview app image resources menu tray";

    // Adds one manifest per group under a key such as "core:window", then the "core" manifest,
    // which has no permissions of its own and only refers to the default sets of the groups.
    void add_core_manifests(ManifestTable& table)
    {
        for (auto const& group : CORE_GROUPS) {
            PermissionManifest manifest;
            shell::add_command_permissions(manifest, words(group.commands));
            // The members keep the order of default_commands, which differs from the order of the
            // command list: "event" defines emit first but its default set starts with listen.
            std::vector<std::string> members;
            for (auto command : words(group.default_commands))
                members.push_back(shell::allow_identifier(command));
            manifest.default_set = default_set(std::move(members));
            table.emplace("core:" + std::string(group.name), std::move(manifest));
        }
        PermissionManifest core;
        // The references are written as text, from "core:path:default" to "core:tray:default".
        // Nothing here checks that such a group exists, so a misspelt name in the order would go
        // unnoticed at this point.
        std::vector<std::string> members;
        for (auto group : words(CORE_DEFAULT_ORDER))
            members.push_back("core:" + std::string(group) + ":default");
        core.default_set = default_set(std::move(members));
        table.emplace("core", std::move(core));
    }

    // The key tells the two kinds of scope entry apart: addresses are stored under "url",
    // file-system patterns under "path".
    Json url_entry(std::string_view url) { return Json { { "url", url } }; }

    Json path_entry(std::string_view path) { return Json { { "path", path } }; }

    // Most plug-ins follow the allow/deny rule alone. "dialog" and "opener" get further
    // permissions after rule_manifest has run, so each is built as a local first and moved into
    // the table once complete.
    void add_plugin_manifests(ManifestTable& table)
    {
        // The empty text gives this plug-in a default set that grants nothing; each clipboard
        // command has to be granted by name.
        table.emplace("clipboard-manager",
            rule_manifest("clear read_image read_text write_html write_image write_secret write_text", ""));
        table.emplace("deep-link", rule_manifest("get_current is_registered register unregister", "allow-get-current"));

        // Asking and confirming are message boxes: their permissions govern "message".
        PermissionManifest dialog = rule_manifest("message open save", "allow-message allow-save allow-open");
        // There are no commands called ask or confirm, so the rule cannot derive these four
        // permissions. "allow-ask" and "allow-confirm" both allow the command "message", and the
        // two deny permissions both deny it, so denying either kind denies plain messages too. The
        // default set names none of the four.
        for (std::string_view kind : { "ask", "confirm" }) {
            Permission allow { .identifier = "allow-" + std::string(kind), .allowed_commands = { "message" } };
            Permission deny { .identifier = "deny-" + std::string(kind), .denied_commands = { "message" } };
            dialog.permissions.emplace(allow.identifier, std::move(allow));
            dialog.permissions.emplace(deny.identifier, std::move(deny));
        }
        table.emplace("dialog", std::move(dialog));

        table.emplace(
            "global-shortcut", rule_manifest("is_registered register register_all unregister unregister_all", ""));
        table.emplace("http",
            rule_manifest("fetch fetch_cancel fetch_cancel_body fetch_read_body fetch_send",
                "allow-fetch allow-fetch-cancel allow-fetch-send allow-fetch-read-body allow-fetch-cancel-body"));
        table.emplace("log", rule_manifest("log", "allow-log"));
        table.emplace("notification",
            rule_manifest("batch cancel check_permissions create_channel delete_channel get_active get_pending "
                          "is_permission_granted list_channels notify permission_state register_action_types "
                          "register_listener remove_active remove_listener request_permission show",
                "allow-is-permission-granted allow-request-permission allow-notify allow-register-action-types "
                "allow-register-listener allow-remove-listener allow-cancel allow-get-pending allow-remove-active "
                "allow-get-active allow-check-permissions allow-show allow-batch allow-list-channels "
                "allow-delete-channel allow-create-channel allow-permission-state"));
        // This is the one plug-in here without a default set, so its two commands can only be
        // granted by their own permissions.
        table.emplace("oauth", rule_manifest("cancel start", std::nullopt));

        // The third default member does not come from the commands: "allow-default-urls" is added
        // by hand below, and its identifier must match this text.
        PermissionManifest opener = rule_manifest(
            "open_path open_url reveal_item_in_dir", "allow-open-url allow-reveal-item-in-dir allow-default-urls");
        // This permission allows no command and only contributes addresses. It takes effect beside
        // one that allows a command, as in the default set, where "allow-open-url" stands next to
        // it.
        Permission default_urls { .identifier = "allow-default-urls" };
        default_urls.allowed_scope = std::vector<Json> { url_entry("mailto:*"), url_entry("tel:*"),
            url_entry("http://*"), url_entry("https://*") };
        opener.permissions.emplace(default_urls.identifier, std::move(default_urls));
        table.emplace("opener", std::move(opener));

        // The command "event" gets its permissions by the rule but is left out of the default set,
        // so it has to be granted separately.
        table.emplace(std::string(capability_settings::CRASH_REPORT_PLUGIN),
            rule_manifest("breadcrumb envelope event", "allow-envelope allow-breadcrumb"));
        // "execute" is missing from the default set on purpose of the list itself: a grant of the
        // default covers close, load and select, and running other statements needs
        // "allow-execute".
        table.emplace("sql", rule_manifest("close execute load select", "allow-close allow-load allow-select"));
        table.emplace("updater",
            rule_manifest("check download download_and_install install",
                "allow-check allow-download allow-install allow-download-and-install"));
        table.emplace("upload", rule_manifest("download upload", "allow-upload allow-download"));
        table.emplace("window-state",
            rule_manifest("filename restore_state save_window_state",
                "allow-filename allow-restore-state allow-save-window-state"));
    }

    // The file-system catalogue. Its permissions and sets follow from the commands, four
    // command groups and the folder stems; only the web views' data folders are named.
    constexpr std::string_view FS_COMMANDS
        = "copy_file create exists fstat ftruncate lstat mkdir open read read_dir read_file read_text_file "
          "read_text_file_lines read_text_file_lines_next remove rename seek size "
          "start_accessing_security_scoped_resource "
          "stat stop_accessing_security_scoped_resource truncate unwatch watch write write_file write_text_file";

    // These five folders are used twice by fs_manifest: together as the stem "app", and one by one
    // as stems of their own.
    constexpr std::string_view FS_APP_VARIABLES = "$APPCONFIG $APPDATA $APPLOCALDATA $APPCACHE $APPLOG";

    // Each of these nineteen variables becomes one stem. Adding a name here is enough to create
    // its three scope permissions and six directory sets.
    constexpr std::string_view FS_OTHER_VARIABLES
        = "$AUDIO $CACHE $CONFIG $DATA $DESKTOP $DOCUMENT $DOWNLOAD $EXE $FONT $HOME $LOCALDATA $LOG $PICTURE $PUBLIC "
          "$RESOURCE $RUNTIME $TEMP $TEMPLATE $VIDEO";

    // Each group becomes a single permission that allows several commands under the given
    // identifier; no deny counterpart is made.
    struct FsCommandGroup {
        std::string_view identifier;
        std::string_view commands;
    };

    // "read-files" is "read-all" without read_dir, watch and unwatch, and "read-meta" is
    // "read-dirs" with size added. The lists are written out separately, so a new reading command
    // has to be entered in each group that should allow it.
    constexpr FsCommandGroup FS_COMMAND_GROUPS[] = {
        { "read-all",
            "read_dir read_file read open read_text_file read_text_file_lines read_text_file_lines_next seek stat "
            "lstat "
            "fstat exists watch unwatch" },
        { "read-dirs", "read_dir stat lstat fstat exists" },
        { "read-files",
            "read_file read open read_text_file read_text_file_lines read_text_file_lines_next seek stat lstat fstat "
            "exists" },
        { "read-meta", "read_dir stat lstat fstat exists size" },
    };

    constexpr std::string_view FS_WEBVIEW_DATA_LINUX
        = "$APPLOCALDATA/CacheStorage/** $APPLOCALDATA/cookies $APPLOCALDATA/hsts-storage.sqlite "
          "$APPLOCALDATA/serviceworkers/** $APPLOCALDATA/WebKitCache/** $APPLOCALDATA/databases/** "
          "$APPLOCALDATA/localstorage/** $APPLOCALDATA/mediakeys/** $APPLOCALDATA/storage/**";

    constexpr std::string_view FS_WEBVIEW_DATA_WINDOWS = "$APPLOCALDATA/EBWebView/**";

    // "allow-mkdir" has to stay first: fs_manifest makes "write-files" from this list by skipping
    // the first member.
    constexpr std::string_view FS_WRITE_ALL = "allow-mkdir allow-create allow-copy-file allow-remove allow-rename "
                                              "allow-truncate allow-ftruncate allow-write "
                                              "allow-write-file allow-write-text-file";

    // Turns a variable into the stem used in identifiers: "$APPDATA" loses its first character and
    // becomes "appdata". The variable must not be empty, since substr(1) would then throw; words
    // never yields an empty one. Only the letters A to Z are changed, whatever the locale.
    std::string lower_stem(std::string_view variable)
    {
        std::string stem;
        for (char c : variable.substr(1))
            stem.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
        return stem;
    }

    // Builds the catalogue in layers: one allow and one deny permission per command, the command
    // groups, the scopes and sets of each stem, and finally the sets that combine them. Members
    // are plain names, so a set may refer to one that is added later.
    PermissionManifest fs_manifest()
    {
        PermissionManifest manifest;
        auto add_permission = [&](Permission permission) {
            // The map key is taken from the permission itself, so the two cannot differ. It is
            // copied before the permission is moved away. emplace does not replace an entry, so a
            // repeated identifier would silently keep the first one.
            std::string identifier = permission.identifier;
            manifest.permissions.emplace(std::move(identifier), std::move(permission));
        };
        auto add_set = [&](std::string identifier, std::vector<std::string> members) {
            manifest.permission_sets.emplace(identifier,
                PermissionSet { .identifier = identifier, .description = {}, .members = std::move(members) });
        };

        shell::add_command_permissions(manifest, words(FS_COMMANDS));
        // Two allow permissions bring the commands that only make sense with theirs.
        manifest.permissions.at("allow-read-text-file-lines").allowed_commands
            = { "read_text_file_lines", "read_text_file_lines_next" };
        // at() throws if the permission is missing, so these changes must follow
        // add_command_permissions. They replace the allowed commands only; the matching deny
        // permissions keep what the rule gave them.
        manifest.permissions.at("allow-write-file").allowed_commands = { "write_file", "open", "write" };

        for (auto const& group : FS_COMMAND_GROUPS)
            add_permission(
                { .identifier = std::string(group.identifier), .allowed_commands = strings(words(group.commands)) });
        // Holds an identifier and nothing else: it allows no command and names no path.
        add_permission({ .identifier = "scope" });

        // Scope permissions and directory sets per stem; the stem "app" stands for the five
        // application folders together.
        struct Stem {
            std::string name;
            // Views into the constant variable lists: five for "app", exactly one for any other
            // stem.
            std::vector<std::string_view> variables;
        };
        std::vector<Stem> stems { { "app", words(FS_APP_VARIABLES) } };
        // "$APPLOG" becomes "applog" and so does not collide with the stem "log" of "$LOG".
        for (auto variable : words(FS_APP_VARIABLES))
            stems.push_back({ lower_stem(variable), { variable } });
        for (auto variable : words(FS_OTHER_VARIABLES))
            stems.push_back({ lower_stem(variable), { variable } });

        // There are 25 stems: "app", its five folders and the nineteen others. With three
        // permissions and six sets each, the loop adds 75 permissions and 150 sets.
        for (auto const& stem : stems) {
            std::vector<Json> folder_entries, index_entries, recursive_entries;
            for (auto variable : stem.variables) {
                std::string text(variable);
                folder_entries.push_back(path_entry(text));
                folder_entries.push_back(path_entry(text + "/*"));
                index_entries.push_back(path_entry(text));
                recursive_entries.push_back(path_entry(text));
                recursive_entries.push_back(path_entry(text + "/**"));
            }
            std::string scope = "scope-" + stem.name;
            add_permission({ .identifier = scope, .allowed_scope = std::move(folder_entries) });
            add_permission({ .identifier = scope + "-index", .allowed_scope = std::move(index_entries) });
            add_permission({ .identifier = scope + "-recursive", .allowed_scope = std::move(recursive_entries) });

            // Each set pairs a member that allows commands with one that allows paths:
            // "allow-home-read" consists of "read-all" and "scope-home".
            std::string prefix = "allow-" + stem.name;
            // The plain meta set uses the index scope, so it covers the folder itself and not its
            // entries, unlike the plain read and write sets.
            add_set(prefix + "-meta", { "read-meta", scope + "-index" });
            add_set(prefix + "-meta-recursive", { "read-meta", scope + "-recursive" });
            add_set(prefix + "-read", { "read-all", scope });
            add_set(prefix + "-read-recursive", { "read-all", scope + "-recursive" });
            // "write-all" is itself a set, added after this loop, whereas "read-all" and
            // "read-meta" are permissions.
            add_set(prefix + "-write", { "write-all", scope });
            add_set(prefix + "-write-recursive", { "write-all", scope + "-recursive" });
        }

        auto deny_entries = [](std::string_view list) {
            std::vector<Json> entries;
            for (auto path : words(list))
                entries.push_back(path_entry(path));
            return entries;
        };
        // The two deny permissions carry paths but no commands, and each is limited to the
        // platform whose web view uses those folders.
        add_permission({ .identifier = "deny-webview-data-linux",
            .denied_scope = deny_entries(FS_WEBVIEW_DATA_LINUX),
            .platforms = std::vector { shell::Platform::Linux } });
        add_permission({ .identifier = "deny-webview-data-windows",
            .denied_scope = deny_entries(FS_WEBVIEW_DATA_WINDOWS),
            .platforms = std::vector { shell::Platform::Windows } });

        std::vector<std::string> write_all = strings(words(FS_WRITE_ALL));
        add_set("write-all", write_all);
        // Skips "allow-mkdir", which leaves nine of the ten members. The list was copied into
        // "write-all" above and not moved, because it is still read here.
        add_set("write-files", { write_all.begin() + 1, write_all.end() });
        // The index scope limits this to the five application folders themselves, without anything
        // below them.
        add_set("create-app-specific-dirs", { "allow-mkdir", "scope-app-index" });
        add_set("read-app-specific-dirs-recursive",
            { "allow-read-dir", "allow-read-file", "allow-read-text-file", "allow-read-text-file-lines",
                "allow-read-text-file-lines-next", "allow-exists", "scope-app-recursive" });
        add_set("deny-default", { "deny-webview-data-linux", "deny-webview-data-windows" });

        // The recursive application scope includes $APPLOCALDATA, where the web views keep their
        // data; "deny-default" brings the deny entries for those folders into the same default
        // set.
        manifest.default_set
            = default_set({ "create-app-specific-dirs", "read-app-specific-dirs-recursive", "deny-default" });
        return manifest;
    }

} // namespace

// The keys are the names by which manifests are found: "core", "core:" with a group name, or the
// plug-in's name. They must stay distinct, because emplace would drop a second manifest under a
// key already taken.
ManifestTable build_manifest_table()
{
    ManifestTable table;
    add_core_manifests(table);
    add_plugin_manifests(table);
    table.emplace("fs", fs_manifest());
    return table;
}

} // namespace zephrin::app
