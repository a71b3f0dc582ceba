#include "app/capabilities.h"
#include "app/capabilities_settings.h"
#include "shell/invoke.h"

#include <gtest/gtest.h>
#include <set>

using namespace zephrin;
using shell::Platform;

namespace {

shell::ManifestTable const& manifests()
{
    static shell::ManifestTable const table = app::build_manifest_table();
    return table;
}

shell::AclTables const& tables()
{
    static shell::AclTables const built = MUST(app::build_access_tables());
    return built;
}

std::shared_ptr<shell::Acl const> const& acl()
{
    static auto const made = MUST(shell::Acl::create(MUST(app::build_access_tables())));
    return made;
}

shell::Caller local(std::string label) { return { std::move(label), "zephrin://localhost/index.html", true }; }

std::vector<std::string> entries(std::vector<Json> const& list)
{
    std::vector<std::string> texts;
    for (auto const& entry : list)
        texts.push_back(entry.begin().value().get<std::string>());
    return texts;
}

std::vector<std::string> split(std::string_view text)
{
    std::vector<std::string> list;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(' ', start);
        if (end == std::string_view::npos)
            end = text.size();
        if (end > start)
            list.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return list;
}

// The commands a manifest defines: those of its allow permissions, without the extra
// permissions that govern another command or none.
std::set<std::string> commands_of(shell::PermissionManifest const& manifest)
{
    std::set<std::string> commands;
    for (auto const& [identifier, permission] : manifest.permissions) {
        for (auto const& command : permission.denied_commands)
            commands.insert(command);
    }
    return commands;
}

} // namespace

TEST(Capabilities, manifest_table_holds_the_ten_core_and_fifteen_plugin_manifests_in_byte_order)
{
    std::vector<std::string> names;
    for (auto const& [name, manifest] : manifests())
        names.push_back(name);
    std::vector<std::string> expected
        = split("clipboard-manager core core:app core:event core:image core:menu core:path "
                "core:resources core:tray core:webview core:window crash-report deep-link "
                "dialog fs global-shortcut http log notification oauth opener sql updater "
                "upload window-state");
    EXPECT_EQ(names, expected);
    EXPECT_EQ(names.size(), 25u);
}

TEST(Capabilities, core_manifests_follow_the_allow_deny_rule_with_their_counts)
{
    struct Row {
        char const* name;
        size_t commands;
        size_t default_members;
    };
    Row const rows[] = { { "core:app", 16, 8 }, { "core:event", 4, 4 }, { "core:image", 5, 5 }, { "core:menu", 22, 22 },
        { "core:path", 8, 8 }, { "core:resources", 1, 1 }, { "core:tray", 12, 12 }, { "core:webview", 18, 4 },
        { "core:window", 79, 28 } };
    size_t commands = 0, permissions = 0, members = 0;
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto const& manifest = manifests().at(row.name);
        EXPECT_EQ(commands_of(manifest).size(), row.commands);
        EXPECT_EQ(manifest.permissions.size(), 2 * row.commands);
        ASSERT_TRUE(manifest.default_set);
        EXPECT_EQ(manifest.default_set->identifier, "default");
        EXPECT_EQ(manifest.default_set->description, "");
        EXPECT_EQ(manifest.default_set->members.size(), row.default_members);
        EXPECT_TRUE(manifest.permission_sets.empty());
        EXPECT_FALSE(manifest.global_scope_schema);
        for (auto const& [identifier, permission] : manifest.permissions) {
            EXPECT_EQ(identifier, permission.identifier);
            bool allow = identifier.starts_with("allow-");
            auto const& own = allow ? permission.allowed_commands : permission.denied_commands;
            auto const& other = allow ? permission.denied_commands : permission.allowed_commands;
            ASSERT_EQ(own.size(), 1u) << identifier;
            EXPECT_TRUE(other.empty());
            EXPECT_EQ(identifier, allow ? shell::allow_identifier(own[0]) : shell::deny_identifier(own[0]));
            EXPECT_FALSE(permission.description || permission.allowed_scope || permission.denied_scope
                || permission.platforms || permission.version);
        }
        for (auto const& member : manifest.default_set->members)
            EXPECT_TRUE(member.starts_with("allow-") && manifest.permissions.contains(member)) << member;
        commands += row.commands;
        permissions += manifest.permissions.size();
        members += manifest.default_set->members.size();
    }
    EXPECT_EQ(commands, 165u);
    EXPECT_EQ(permissions, 330u);
    EXPECT_EQ(members, 92u);

    auto const& window = manifests().at("core:window").permissions;
    EXPECT_EQ(window.begin()->first, "allow-activity-name");
    EXPECT_EQ(window.rbegin()->first, "deny-unminimize");
    EXPECT_EQ(manifests().at("core:app").default_set->members[2], "allow-shell-version");
    auto const& exit = manifests().at("core:app").permissions.at("deny-exit");
    EXPECT_TRUE(exit.allowed_commands.empty());
    EXPECT_EQ(exit.denied_commands, std::vector<std::string> { "exit" });
}

TEST(Capabilities, core_default_set_resolves_to_the_ninety_two_default_commands)
{
    auto const& core = manifests().at("core");
    EXPECT_TRUE(core.permissions.empty());
    ASSERT_TRUE(core.default_set);
    EXPECT_EQ(core.default_set->members,
        split("core:path:default core:event:default core:window:default core:webview:default core:app:default "
              "core:image:default core:resources:default core:menu:default core:tray:default"));
    EXPECT_FALSE(shell::resolve_permission(manifests(), "core", "allow-new"));

    // Commands of different groups share names ("new" of image, menu and tray), so count
    // group by group, as the "core" set collects them.
    size_t total = 0;
    for (auto const& member : core.default_set->members) {
        std::string group = member.substr(0, member.rfind(':'));
        auto resolved = MUST(shell::resolve_permission(manifests(), group, "default"));
        EXPECT_TRUE(resolved.denied_commands.empty());
        total += resolved.allowed_commands.size();
    }
    EXPECT_EQ(total, 92u);
    auto all = MUST(shell::resolve_permission(manifests(), "core", "default"));
    EXPECT_TRUE(all.denied_commands.empty());
    EXPECT_TRUE(all.allowed_scope.empty());

    auto webview = MUST(shell::resolve_permission(manifests(), "core:webview", "default"));
    EXPECT_EQ(std::ranges::count(webview.allowed_commands, "create_webview_window"), 0);
    auto window = MUST(shell::resolve_permission(manifests(), "core:window", "default"));
    for (char const* mover : { "set_size", "set_position", "show", "hide", "set_focus", "close" })
        EXPECT_EQ(std::ranges::count(window.allowed_commands, mover), 0) << mover;
    EXPECT_EQ(std::ranges::count(window.allowed_commands, "internal_toggle_maximize"), 1);
}

TEST(Capabilities, plugin_manifests_have_their_commands_permissions_and_default_sets)
{
    struct Row {
        char const* name;
        size_t commands;
        size_t permissions;
        std::optional<char const*> default_members;
    };
    Row const rows[] = {
        { "clipboard-manager", 7, 14, "" },
        { "deep-link", 4, 8, "allow-get-current" },
        { "dialog", 3, 10, "allow-message allow-save allow-open" },
        { "global-shortcut", 5, 10, "" },
        { "http", 5, 10,
            "allow-fetch allow-fetch-cancel allow-fetch-send allow-fetch-read-body allow-fetch-cancel-body" },
        { "log", 1, 2, "allow-log" },
        { "notification", 17, 34,
            "allow-is-permission-granted allow-request-permission allow-notify allow-register-action-types "
            "allow-register-listener allow-remove-listener allow-cancel allow-get-pending allow-remove-active "
            "allow-get-active allow-check-permissions allow-show allow-batch allow-list-channels allow-delete-channel "
            "allow-create-channel allow-permission-state" },
        { "oauth", 2, 4, std::nullopt },
        { "opener", 3, 7, "allow-open-url allow-reveal-item-in-dir allow-default-urls" },
        { "crash-report", 3, 6, "allow-envelope allow-breadcrumb" },
        { "sql", 4, 8, "allow-close allow-load allow-select" },
        { "updater", 4, 8, "allow-check allow-download allow-install allow-download-and-install" },
        { "upload", 2, 4, "allow-upload allow-download" },
        { "window-state", 3, 6, "allow-filename allow-restore-state allow-save-window-state" },
    };
    size_t commands = 0, permissions = 0;
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto const& manifest = manifests().at(row.name);
        EXPECT_EQ(commands_of(manifest).size(), row.commands);
        EXPECT_EQ(manifest.permissions.size(), row.permissions);
        EXPECT_TRUE(manifest.permission_sets.empty());
        EXPECT_FALSE(manifest.global_scope_schema);
        ASSERT_EQ(manifest.default_set.has_value(), row.default_members.has_value());
        if (row.default_members) {
            EXPECT_EQ(manifest.default_set->members, split(*row.default_members));
        }
        commands += row.commands;
        permissions += row.permissions;
    }
    EXPECT_EQ(commands, 63u);
    EXPECT_EQ(permissions, 131u);

    EXPECT_FALSE(shell::resolve_permission(manifests(), "oauth", "default"));
    EXPECT_TRUE(MUST(shell::resolve_permission(manifests(), "clipboard-manager", "default")).allowed_commands.empty());

    for (char const* id : { "allow-ask", "allow-confirm", "allow-message" })
        EXPECT_EQ(MUST(shell::resolve_permission(manifests(), "dialog", id)).allowed_commands,
            std::vector<std::string> { "message" });
    for (char const* id : { "deny-ask", "deny-confirm", "deny-message" })
        EXPECT_EQ(MUST(shell::resolve_permission(manifests(), "dialog", id)).denied_commands,
            std::vector<std::string> { "message" });

    auto urls = MUST(shell::resolve_permission(manifests(), "opener", "allow-default-urls"));
    EXPECT_TRUE(urls.allowed_commands.empty() && urls.denied_commands.empty() && urls.denied_scope.empty());
    EXPECT_EQ(entries(urls.allowed_scope), split("mailto:* tel:* http://* https://*"));

    EXPECT_EQ(MUST(shell::resolve_permission(manifests(), "updater", "allow-download")).allowed_commands,
        std::vector<std::string> { "download" });
    auto const& notification = manifests().at("notification").permissions;
    EXPECT_EQ(notification.begin()->first, "allow-batch");
    EXPECT_EQ(notification.rbegin()->first, "deny-show");
}

TEST(Capabilities, file_system_manifest_is_expanded_from_its_commands_and_folder_stems)
{
    auto const& fs = manifests().at("fs");
    EXPECT_EQ(fs.permissions.size(), 136u);
    EXPECT_EQ(fs.permission_sets.size(), 155u);
    EXPECT_EQ(commands_of(fs).size(), 27u);
    ASSERT_TRUE(fs.default_set);
    EXPECT_EQ(fs.default_set->members, split("create-app-specific-dirs read-app-specific-dirs-recursive deny-default"));
    EXPECT_FALSE(fs.permissions.contains("default") || fs.permission_sets.contains("default"));
    EXPECT_FALSE(fs.permissions.contains("write-all"));

    size_t allowed = 0, denied = 0, scoped = 0;
    for (auto const& [identifier, permission] : fs.permissions) {
        EXPECT_FALSE(fs.permission_sets.contains(identifier));
        allowed += permission.allowed_scope ? permission.allowed_scope->size() : 0;
        denied += permission.denied_scope ? permission.denied_scope->size() : 0;
        scoped += identifier.starts_with("scope-") ? 1 : 0;
        // Scope entries only ever sit on permissions without commands.
        if (permission.allowed_scope || permission.denied_scope) {
            EXPECT_TRUE(permission.allowed_commands.empty() && permission.denied_commands.empty()) << identifier;
        }
    }
    EXPECT_EQ(allowed, 145u);
    EXPECT_EQ(denied, 10u);
    EXPECT_EQ(scoped, 75u);

    auto resolve = [](char const* id, Platform platform = Platform::Linux) {
        return MUST(shell::resolve_permission(manifests(), "fs", id, platform));
    };
    EXPECT_EQ(resolve("allow-write-file").allowed_commands, split("write_file open write"));
    EXPECT_EQ(resolve("deny-write-file").denied_commands, split("write_file"));
    EXPECT_EQ(resolve("allow-read-text-file-lines").allowed_commands,
        split("read_text_file_lines read_text_file_lines_next"));
    EXPECT_EQ(resolve("allow-read-text-file-lines-next").allowed_commands, split("read_text_file_lines_next"));
    EXPECT_EQ(std::ranges::count(resolve("read-meta").allowed_commands, "size"), 1);
    EXPECT_EQ(std::ranges::count(resolve("read-all").allowed_commands, "size"), 0);
    EXPECT_EQ(fs.permission_sets.at("write-files").members.size(), 9u);
    EXPECT_EQ(fs.permission_sets.at("write-all").members.front(), "allow-mkdir");
    EXPECT_EQ(entries(resolve("allow-appdata-meta").allowed_scope), split("$APPDATA"));
    EXPECT_EQ(entries(resolve("allow-appdata-read").allowed_scope), split("$APPDATA $APPDATA/*"));
    EXPECT_EQ(entries(resolve("scope-app-index").allowed_scope),
        split("$APPCONFIG $APPDATA $APPLOCALDATA $APPCACHE $APPLOG"));
    EXPECT_EQ(entries(resolve("scope-log-recursive").allowed_scope), split("$LOG $LOG/**"));
    EXPECT_EQ(entries(resolve("scope-app").allowed_scope).size(), 10u);
    ASSERT_EQ(entries(resolve("scope-app-recursive").allowed_scope).size(), 10u);
    EXPECT_EQ(entries(resolve("scope-app-recursive").allowed_scope)[9], "$APPLOG/**");
    auto scope = resolve("scope");
    EXPECT_TRUE(scope.allowed_commands.empty() && scope.allowed_scope.empty());

    for (auto const& [identifier, set] : fs.permission_sets) {
        for (auto const& member : set.members)
            EXPECT_TRUE(fs.permissions.contains(member) || fs.permission_sets.contains(member)) << member;
    }

    // The default set per platform.
    auto windows = resolve("default", Platform::Windows);
    EXPECT_EQ(windows.allowed_commands,
        split("mkdir read_dir read_file read_text_file read_text_file_lines read_text_file_lines_next exists"));
    EXPECT_EQ(windows.allowed_scope.size(), 15u);
    EXPECT_EQ(entries(windows.denied_scope), split("$APPLOCALDATA/EBWebView/**"));
    auto on_linux = resolve("default", Platform::Linux);
    EXPECT_EQ(on_linux.denied_scope.size(), 9u);
    EXPECT_EQ(entries(on_linux.denied_scope)[1], "$APPLOCALDATA/cookies");
}

TEST(Capabilities, allowed_command_table_has_its_keys_grants_and_label_patterns)
{
    auto const& allowed = tables().allowed;
    EXPECT_TRUE(tables().denied.empty());
    size_t grants = 0, patterns = 0, core = 0;
    std::map<std::string, size_t> per_group;
    std::map<std::string, size_t> per_set;
    for (auto const& [key, list] : allowed) {
        ASSERT_FALSE(list.empty()) << key;
        grants += list.size();
        std::string group = key.substr(7, key.find('|') - 7);
        if (manifests().contains("core:" + group)) {
            ++core;
            ++per_group[group];
        }
        for (size_t i = 0; i < list.size(); ++i) {
            auto const& grant = list[i];
            EXPECT_EQ(grant.context.kind, shell::GrantContext::Kind::Local);
            EXPECT_TRUE(grant.webviews.empty());
            patterns += grant.windows.size();
            std::string set;
            for (auto const& pattern : grant.windows)
                set += pattern.text() + " ";
            ++per_set[set];
            // An N grant or a scoped grant is always its key's last.
            if (set == "notetaker-panel " || grant.scope) {
                EXPECT_EQ(i + 1, list.size()) << key;
            }
        }
    }
    EXPECT_EQ(allowed.size(), 175u);
    EXPECT_EQ(grants, 292u);
    EXPECT_EQ(patterns, 1537u);
    EXPECT_EQ(core, 112u);
    std::map<std::string, size_t> expected_groups { { "app", 8 }, { "event", 4 }, { "image", 5 }, { "menu", 22 },
        { "path", 8 }, { "resources", 1 }, { "tray", 12 }, { "webview", 5 }, { "window", 47 } };
    EXPECT_EQ(per_group, expected_groups);
    std::map<std::string, size_t> expected_sets {
        { "tavini-panel huddle main menubar-widget tab-* widget ", 246 },
        { "notetaker-panel ", 40 },
        { "tavini-panel main menubar-widget widget ", 5 },
        { "huddle ", 1 },
    };
    EXPECT_EQ(per_set, expected_sets);
}

TEST(Capabilities, every_granted_command_is_one_its_manifest_defines)
{
    for (auto const& [key, list] : tables().allowed) {
        size_t bar = key.find('|');
        std::string group = key.substr(7, bar - 7);
        std::string command = key.substr(bar + 1);
        std::string manifest = manifests().contains("core:" + group) ? "core:" + group : group;
        ASSERT_TRUE(manifests().contains(manifest)) << key;
        EXPECT_TRUE(commands_of(manifests().at(manifest)).contains(command)) << key;
    }
}

TEST(Capabilities, core_grants_are_the_default_sets_plus_the_named_window_and_webview_commands)
{
    auto granted = [](std::string const& group) {
        std::set<std::string> commands;
        for (auto const& [key, list] : tables().allowed) {
            if (key.starts_with("plugin:" + group + "|"))
                commands.insert(key.substr(key.find('|') + 1));
        }
        return commands;
    };
    auto defaults = [](std::string const& group) {
        auto resolved = MUST(shell::resolve_permission(manifests(), "core:" + group, "default"));
        return std::set<std::string>(resolved.allowed_commands.begin(), resolved.allowed_commands.end());
    };
    for (char const* group : { "app", "event", "image", "menu", "path", "resources", "tray" })
        EXPECT_EQ(granted(group), defaults(group)) << group;
    auto webview = defaults("webview");
    webview.insert("create_webview_window");
    EXPECT_EQ(granted("webview"), webview);
    auto window = granted("window");
    for (auto const& command : defaults("window"))
        EXPECT_TRUE(window.erase(command)) << command;
    EXPECT_EQ(window.size(), 19u);
}

TEST(Capabilities, commands_without_a_grant_have_no_key)
{
    char const* absent[] = { "plugin:app|exit", "plugin:window|set_title", "plugin:webview|create_webview",
        "plugin:clipboard-manager|clear", "plugin:clipboard-manager|write_secret", "plugin:deep-link|register",
        "plugin:global-shortcut|register_all", "plugin:opener|open_path", "plugin:crash-report|event",
        "plugin:fs|remove", "plugin:fs|rename", "plugin:fs|watch", "plugin:fs|size" };
    for (char const* key : absent)
        EXPECT_FALSE(tables().allowed.contains(key)) << key;
}

TEST(Capabilities, scope_tables_hold_the_numbered_scopes_and_the_global_ones)
{
    auto const& scopes = tables().command_scopes;
    ASSERT_EQ(scopes.size(), 7u);
    std::map<uint64_t, std::string> referrers;
    for (auto const& [key, list] : tables().allowed) {
        for (auto const& grant : list) {
            if (grant.scope) {
                EXPECT_TRUE(referrers.emplace(*grant.scope, key).second) << *grant.scope;
            }
        }
    }
    std::map<uint64_t, std::string> expected_referrers { { 1, "plugin:fs|read_text_file" }, { 2, "plugin:http|fetch" },
        { 3, "plugin:http|fetch_cancel" }, { 4, "plugin:http|fetch_send" }, { 5, "plugin:http|fetch_read_body" },
        { 6, "plugin:http|fetch_cancel_body" }, { 7, "plugin:opener|open_url" } };
    EXPECT_EQ(referrers, expected_referrers);

    EXPECT_EQ(entries(scopes.at(1).allow),
        split("/System/Library/CoreServices/SystemVersion.plist /etc/os-release /usr/lib/os-release"));
    for (uint64_t number = 2; number <= 6; ++number)
        EXPECT_EQ(entries(scopes.at(number).allow), split("http://** https://** http://**:** https://**:**"));
    auto opener = entries(scopes.at(7).allow);
    ASSERT_EQ(opener.size(), 11u);
    EXPECT_EQ(opener[0], app::capability_settings::PLATFORM_WEB_APP_URL);
    EXPECT_EQ(std::vector(opener.begin() + 1, opener.begin() + 5), split("custom:* whatsapp:* msteams:* mailto:*"));
    EXPECT_EQ(opener[7], "veltrix-zephrin:*");
    for (auto const& [number, scope] : scopes)
        EXPECT_TRUE(scope.deny.empty());

    auto windows = MUST(app::build_global_scopes(manifests(), Platform::Windows));
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_EQ(entries(windows.at("fs").allow),
        split("$APPCONFIG $APPDATA $APPLOCALDATA $APPCACHE $APPLOG $APPCONFIG $APPCONFIG/** $APPDATA $APPDATA/** "
              "$APPLOCALDATA $APPLOCALDATA/** $APPCACHE $APPCACHE/** $APPLOG $APPLOG/**"));
    EXPECT_EQ(entries(windows.at("fs").deny), split("$APPLOCALDATA/EBWebView/**"));
    EXPECT_EQ(entries(windows.at("opener").allow), split("mailto:* tel:* http://* https://*"));
    EXPECT_TRUE(windows.at("opener").deny.empty());
    EXPECT_FALSE(windows.contains("http"));

    // The manifest's Linux entries stay; the web views' own folder below the local data
    // gets the same entries and is denied as a whole.
    auto const& on_linux = tables().global_scopes;
    EXPECT_EQ(entries(on_linux.at("fs").allow), entries(windows.at("fs").allow));
    EXPECT_EQ(entries(on_linux.at("fs").deny),
        split("$APPLOCALDATA/CacheStorage/** $APPLOCALDATA/cookies $APPLOCALDATA/hsts-storage.sqlite "
              "$APPLOCALDATA/serviceworkers/** $APPLOCALDATA/WebKitCache/** $APPLOCALDATA/databases/** "
              "$APPLOCALDATA/localstorage/** $APPLOCALDATA/mediakeys/** $APPLOCALDATA/storage/** "
              "$APPLOCALDATA/webview/CacheStorage/** $APPLOCALDATA/webview/cookies "
              "$APPLOCALDATA/webview/hsts-storage.sqlite $APPLOCALDATA/webview/serviceworkers/** "
              "$APPLOCALDATA/webview/WebKitCache/** $APPLOCALDATA/webview/databases/** "
              "$APPLOCALDATA/webview/localstorage/** $APPLOCALDATA/webview/mediakeys/** "
              "$APPLOCALDATA/webview/storage/** $APPLOCALDATA/webview/**"));
}

TEST(Capabilities, each_window_may_call_the_keys_its_sets_give_it)
{
    struct Row {
        char const* label;
        size_t keys;
    };
    Row const rows[] = {
        { "main", 174 },
        { "tavini-panel", 174 },
        { "menubar-widget", 174 },
        { "widget", 174 },
        { "huddle", 170 },
        { "tab-", 169 },
        { "tab-7", 169 },
        { "notetaker-panel", 40 },
        { "tavini-companion", 0 },
        { "Tab-7", 0 },
        { "xtab-1", 0 },
        { "Main", 0 },
    };
    for (auto const& row : rows)
        EXPECT_EQ(acl()->callable_keys(local(row.label)).size(), row.keys) << row.label;

    auto notetaker = acl()->callable_keys(local("notetaker-panel"));
    size_t core_keys = std::ranges::count_if(notetaker,
        [](std::string_view key) { return key.starts_with("plugin:window|") || key.starts_with("plugin:event|"); });
    EXPECT_EQ(core_keys, 38u);
    EXPECT_TRUE(std::ranges::count(notetaker, "plugin:clipboard-manager|write_text"));
    EXPECT_TRUE(std::ranges::count(notetaker, "plugin:log|log"));

    shell::Caller remote { "main", "https://example.com/", false };
    EXPECT_TRUE(acl()->callable_keys(remote).empty());
}

TEST(Capabilities, the_context_builder_gets_a_working_access_check)
{
    auto access = MUST(app::build_access_control());
    ASSERT_TRUE(access);
    EXPECT_TRUE(access->check_plugin_call("plugin:app|version", local("main")));
    auto refused = access->check_plugin_call("plugin:window|set_min_size", local("main"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Command plugin:window|set_min_size not allowed by ACL");
}
