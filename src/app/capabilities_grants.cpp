// The window grants of every plug-in command the interface may call, and the scopes
// that go with them. Each row grants a list of commands of one group or plug-in, with
// the grants every one of those keys gets, in table order.

#include "app/capabilities.h"
#include "app/capabilities_settings.h"

#include "base/files/paths.h"

#include <fmt/format.h>
#include <ranges>

namespace zephrin::app {

using shell::CommandGrant;
using shell::Scope;
using shell::WildcardPattern;

namespace {

    // The window sets of the grants, by the letter the rows use.
    constexpr std::string_view SET_A = "tavini-panel huddle main menubar-widget tab-* widget";
    // Shares no label with set A, so a command this panel needs must name N in its row besides A.
    constexpr std::string_view SET_N = "notetaker-panel";
    // Every label here is in set A too; a row that uses C instead of A leaves out the huddle and
    // `tab-*` windows.
    constexpr std::string_view SET_C = "tavini-panel main menubar-widget widget";
    constexpr std::string_view SET_D = "huddle";

    // A group may have several rows, since its commands differ in their grants, but one command of
    // a group may stand in one row only: build_allowed_commands refuses a key it meets twice.
    struct GrantRow {
        std::string_view group;
        std::string_view commands;
        // Comma-separated window sets, each with its scope number in brackets when it has one:
        // "A, A, A(1)".
        std::string_view grants;
    };

    constexpr std::string_view CRASH_REPORT = capability_settings::CRASH_REPORT_PLUGIN;

    // A repeated letter is not folded: "A, A(2)" gives two grants for the same windows, one
    // without a scope and one with scope 2. The numbers 1 to 7 are keys of build_command_scopes,
    // so a new number here needs its scope there. Where a command list is broken over several
    // literals, the space before the closing quote keeps the words apart; without it two commands
    // would fuse into one unknown key.
    constexpr GrantRow GRANT_ROWS[] = {
        // Core command groups.
        { "app",
            "bundle_type identifier name register_listener remove_listener shell_version supports_multiple_windows "
            "version",
            "A" },
        { "image", "from_bytes from_path new rgba size", "A" },
        { "menu",
            "append create_default get insert is_checked is_enabled items new popup prepend remove remove_at "
            "set_accelerator "
            "set_as_app_menu set_as_help_menu_for_nsapp set_as_window_menu set_as_windows_menu_for_nsapp set_checked "
            "set_enabled set_icon set_text text",
            "A" },
        { "path", "basename dirname extname is_absolute join normalize resolve resolve_directory", "A" },
        { "resources", "close", "A" },
        { "webview", "create_webview_window", "A" },
        { "window",
            "close create maximize minimize set_always_on_top set_badge_count set_fullscreen set_position "
            "set_resizable "
            "set_size toggle_maximize unmaximize",
            "A" },
        { "tray",
            "get_by_id new remove_by_id set_icon set_icon_as_template set_icon_with_as_template set_menu "
            "set_show_menu_on_left_click set_temp_dir_path set_title set_tooltip set_visible",
            "A, A" },
        { "webview", "get_all_webviews internal_toggle_devtools webview_position webview_size", "A, A" },
        { "window", "hide set_focus show start_dragging start_resize_dragging unminimize", "A, N" },
        { "event", "emit emit_to listen unlisten", "A, A, N" },
        { "window",
            "activity_name available_monitors cursor_position get_all_windows inner_position internal_toggle_maximize "
            "is_always_on_top is_closable is_decorated is_enabled is_maximizable is_minimizable is_resizable "
            "monitor_from_point outer_size scene_identifier theme title",
            "A, A, N" },
        { "window",
            "current_monitor inner_size is_focused is_fullscreen is_maximized is_minimized is_visible outer_position "
            "primary_monitor scale_factor",
            "A, A, A, N" },
        { "window", "set_min_size", "D" },

        // Plug-ins.
        { "clipboard-manager", "read_text write_image", "A" },
        { "clipboard-manager", "write_text", "A, N" },
        { "deep-link", "get_current", "A" },
        { "dialog", "message", "A" },
        { "dialog", "open save", "A, A" },
        { "fs", "mkdir open read_text_file_lines stat write write_file write_text_file", "A" },
        { "fs", "exists read_dir read_file read_text_file_lines_next", "A, A" },
        { "fs", "read_text_file", "A, A, A(1)" },
        { "global-shortcut", "register unregister", "C" },
        { "http", "fetch", "A, A(2)" },
        { "http", "fetch_cancel", "A, A, A(3)" },
        { "http", "fetch_send", "A, A(4)" },
        { "http", "fetch_read_body", "A, A(5)" },
        { "http", "fetch_cancel_body", "A, A, A(6)" },
        { "log", "log", "A, N" },
        { "notification",
            "batch cancel check_permissions create_channel delete_channel get_active get_pending is_permission_granted "
            "list_channels notify permission_state register_action_types register_listener remove_active "
            "remove_listener "
            "request_permission show",
            "A" },
        { "oauth", "cancel start", "A" },
        { "opener", "open_url", "A, A(7)" },
        { "opener", "reveal_item_in_dir", "A" },
        { CRASH_REPORT, "breadcrumb envelope", "A" },
        { "sql", "execute", "A" },
        { "sql", "close load select", "A, A" },
        { "updater", "check download download_and_install install", "A" },
        { "upload", "download upload", "A" },
        { "window-state", "filename restore_state save_window_state", "C" },
    };

    // Every http and https URL: those that name no port, then those that name one.
    constexpr std::string_view HTTP_URLS = "http://** https://** http://**:** https://**:**";

    constexpr std::string_view OS_RELEASE_FILES
        = "/System/Library/CoreServices/SystemVersion.plist /etc/os-release /usr/lib/os-release";

    // Splits at `separator` and drops leading spaces and empty pieces, so "A, A(1)" split at
    // commas gives "A" and "A(1)". Spaces before a separator stay when it is a comma: "A , N"
    // would give "A ", which parse_grant refuses. The pieces are views into `text`, which must
    // outlive them.
    std::vector<std::string_view> words(std::string_view text, char separator = ' ')
    {
        std::vector<std::string_view> list;
        for (auto word : std::views::split(text, separator)) {
            std::string_view view(word.begin(), word.end());
            while (view.starts_with(' '))
                view.remove_prefix(1);
            if (!view.empty())
                list.push_back(view);
        }
        return list;
    }

    // A new window set needs its letter here as well as its constant; a letter without a case
    // fails the building of the whole table, as does a label that does not compile.
    ErrorOr<std::vector<WildcardPattern>> compile_set(char letter)
    {
        std::string_view labels;
        switch (letter) {
        case 'A':
            labels = SET_A;
            break;
        case 'N':
            labels = SET_N;
            break;
        case 'C':
            labels = SET_C;
            break;
        case 'D':
            labels = SET_D;
            break;
        default:
            return make_error(fmt::format("unknown window set {}", letter));
        }
        std::vector<WildcardPattern> patterns;
        for (auto label : words(labels))
            patterns.push_back(TRY(WildcardPattern::compile(label)));
        return patterns;
    }

    // "A(7)" -> a grant for set A with scope 7. Each grant compiles its own patterns.
    ErrorOr<CommandGrant> parse_grant(std::string_view text)
    {
        CommandGrant grant;
        // `text` must not be empty, which holds for what words() returns. The letter is resolved
        // first, so an unknown set is reported before a malformed scope number.
        grant.windows = TRY(compile_set(text.front()));
        if (text.size() > 1) {
            // The shortest form with a scope, "A(7)", has four characters, so "A()" is refused
            // here and the digit loop has at least one character to read.
            if (text.size() < 4 || text[1] != '(' || text.back() != ')')
                return make_error(fmt::format("malformed grant `{}`", text));
            uint64_t number = 0;
            // The three characters left out are the letter and the two brackets. "A(12)" has size
            // 5, so two characters from index 2 are read and the number goes 0, 1, 12.
            for (char digit : text.substr(2, text.size() - 3)) {
                if (digit < '0' || digit > '9')
                    return make_error(fmt::format("malformed grant `{}`", text));
                number = number * 10 + static_cast<uint64_t>(digit - '0');
            }
            grant.scope = number;
        }
        return grant;
    }

    // One scope entry as an object with a single member, such as {"url": "mailto:*"}. The inner
    // braces make the pair a member and its value.
    Json entry(std::string_view member, std::string_view value) { return Json { { member, value } }; }

    // The deny list of the web views' data on Linux names WebKit's files directly below
    // the local data folder; those entries stay as the manifest gives them. Our web views
    // keep their data in a folder of their own below it, so the same entries are added
    // again below that folder, and the folder is denied as a whole as well: a later WebKit
    // may keep more there than these names.
    std::vector<Json> webview_data_entries_linux(std::vector<Json> const& entries)
    {
        paths::AppFolders folders { std::string(IDENTIFIER) };
        // Works on the path texts alone, without touching the disk, so the folders need not exist.
        // With local data in /d/app and web view data in /d/app/web, this is "web" and the base
        // becomes "$APPLOCALDATA/web".
        std::filesystem::path relative = paths::webview_data_dir(IDENTIFIER).lexically_relative(folders.local_data());
        std::string base;
        // The web view folder is not below the local data folder, so the variable cannot express
        // it and its full path is used. The test for an empty path comes first because an empty
        // path has no first component to read.
        if (relative.empty() || relative.is_absolute() || relative.begin()->string() == "..")
            base = paths::webview_data_dir(IDENTIFIER).string();
        else if (relative == ".")
            base = "$APPLOCALDATA";
        else
            base = "$APPLOCALDATA/" + relative.string();

        constexpr std::string_view LOCAL_DATA = "$APPLOCALDATA";
        std::vector<Json> denied = entries;
        // When both folders are the same, the repeated entries would equal those already in the
        // list.
        if (base != LOCAL_DATA) {
            // Walks the manifest's entries while appending to the copy, so the list being read
            // does not grow under the loop.
            for (auto const& item : entries) {
                std::string path = item.value("path", "");
                // With base "$APPLOCALDATA/web", an entry "$APPLOCALDATA/x" is repeated as
                // "$APPLOCALDATA/web/x". The slash test keeps out a longer name that merely starts
                // with the same letters, and the bare variable itself. Entries below other
                // folders, or without a path, are kept but not repeated.
                if (path.starts_with(LOCAL_DATA) && path.substr(LOCAL_DATA.size()).starts_with('/'))
                    denied.push_back(entry("path", base + path.substr(LOCAL_DATA.size())));
            }
        }
        // Added in all three cases, so when the web view data lies directly in the local data
        // folder, everything below that folder is denied.
        denied.push_back(entry("path", base + "/**"));
        return denied;
    }

} // namespace

// Expands each row into one key per command: the row of "sql" with "close load select" and "A, A"
// gives `plugin:sql|close`, `plugin:sql|load` and `plugin:sql|select`, each with two grants. A bad
// grant or a repeated key ends the build with an error instead of a partial table.
ErrorOr<shell::CommandTable> build_allowed_commands()
{
    shell::CommandTable table;
    for (auto const& row : GRANT_ROWS) {
        for (auto command : words(row.commands)) {
            std::string key = fmt::format("plugin:{}|{}", row.group, command);
            // Looking the key up creates an empty list for a new one. A list that already has
            // grants means the command stood in an earlier row, or twice in this one.
            auto& grants = table[key];
            if (!grants.empty())
                return make_error(fmt::format("command key `{}` is granted by two rows", key));
            for (auto grant : words(row.grants, ','))
                grants.push_back(TRY(parse_grant(grant)));
        }
    }
    return table;
}

std::map<uint64_t, Scope> build_command_scopes()
{
    std::map<uint64_t, Scope> scopes;
    Scope os_release;
    for (auto path : words(OS_RELEASE_FILES))
        os_release.allow.push_back(entry("path", path));
    // Scope 1 limits one of the grants of `read_text_file` to these paths.
    scopes.emplace(1, std::move(os_release));

    Scope http;
    for (auto url : words(HTTP_URLS))
        http.allow.push_back(entry("url", url));
    // The five http commands each refer to a number of their own, from 2 for `fetch` to 6 for
    // `fetch_cancel_body`. All get equal copies, so a change to the URL list reaches all five.
    for (uint64_t number = 2; number <= 6; ++number)
        scopes.emplace(number, http);

    Scope opener;
    opener.allow.push_back(entry("url", capability_settings::PLATFORM_WEB_APP_URL));
    for (auto url : { "custom:*", "whatsapp:*", "msteams:*", "mailto:*" })
        opener.allow.push_back(entry("url", url));
    for (auto scheme : capability_settings::PRODUCT_SCHEMES)
        opener.allow.push_back(entry("url", std::string(scheme) + ":*"));
    // Scope 7 belongs to the second grant of `open_url`: the web app's address, the fixed schemes
    // above and one "scheme:*" entry per product scheme.
    scopes.emplace(7, std::move(opener));
    return scopes;
}

// These scopes are keyed by plug-in name rather than by number, and only "fs" and "opener" get one
// here. A permission that cannot be resolved from the manifests fails the whole call.
ErrorOr<std::map<std::string, Scope, std::less<>>> build_global_scopes(
    shell::ManifestTable const& manifests, shell::Platform platform)
{
    std::map<std::string, Scope, std::less<>> scopes;
    // The file system's global scope is what its default set contributes here.
    auto fs = TRY(shell::resolve_permission(manifests, "fs", "default", platform));
    Scope fs_scope { std::move(fs.allowed_scope), std::move(fs.denied_scope) };
    // The web view entries use Linux folders, so for other platforms the manifest's deny list
    // stays as it was resolved.
    if (platform == shell::Platform::Linux)
        fs_scope.deny = webview_data_entries_linux(fs_scope.deny);
    scopes.emplace("fs", std::move(fs_scope));

    // Takes the one permission for default URLs, not the plug-in's default set as for the file
    // system.
    auto opener = TRY(shell::resolve_permission(manifests, "opener", "allow-default-urls", platform));
    scopes.emplace("opener", Scope { std::move(opener.allowed_scope), std::move(opener.denied_scope) });
    return scopes;
}

} // namespace zephrin::app
