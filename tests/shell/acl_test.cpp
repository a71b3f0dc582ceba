/*
 * Checks how a plugin call is admitted and what it may then touch. The first tests cover the
 * wildcard, path and URL patterns alone. The Acl tests fill an AclTables, move it into
 * Acl::create, which refuses tables that do not fit together, and then ask about a command key and
 * a Caller. An admitted call yields the scopes of the grants that cover it, or null when there are
 * none, and the FsScope test combines such scopes with the paths allowed at run time.
 */
#include "base/text/url.h"
#include "shell/acl.h"
#include "shell/acl_fs_scope.h"
#include "shell/invoke.h"

#include <gtest/gtest.h>

using namespace zephrin;
using namespace zephrin::shell;

namespace {

// The last field marks the page as local. Tests of remote pages build the Caller by hand with an
// https address and false.
Caller local(std::string label) { return { std::move(label), "zephrin://localhost/index.html", true }; }

// Window labels are compiled as wildcard patterns, so one grant for `tab-*` covers many windows.
// The scope is a number that must be a key of command_scopes in the same tables, or Acl::create
// refuses them.
CommandGrant grant(std::vector<std::string> windows, std::optional<uint64_t> scope = std::nullopt)
{
    CommandGrant made;
    for (auto const& label : windows)
        made.windows.push_back(MUST(WildcardPattern::compile(label)));
    made.scope = scope;
    return made;
}

// Scope entries are JSON objects told apart by their member, `path` for files and `url` for
// addresses.
Json path(std::string text) { return Json { { "path", std::move(text) } }; }
Json url(std::string text) { return Json { { "url", std::move(text) } }; }

} // namespace

TEST(WildcardPattern, matches_whole_labels_case_sensitively)
{
    struct Case {
        char const* pattern;
        char const* label;
        bool matches;
    };
    // A star also stands for no text, so `tab-*` covers `tab-` but not `tab`, which lacks the
    // dash. A closing bracket placed first in a class is an ordinary member, which is why `[]]`
    // matches `]`. The empty pattern matches the empty label alone.
    Case const cases[] = {
        { "tab-*", "tab-", true },
        { "tab-*", "tab-7", true },
        { "tab-*", "tab-a-b-c", true },
        { "tab-*", "Tab-7", false },
        { "tab-*", "TAB-7", false },
        { "tab-*", "xtab-1", false },
        { "tab-*", "tab", false },
        { "main", "main", true },
        { "main", "Main", false },
        { "main", "main ", false },
        { "main", "mai", false },
        { "*-panel", "notetaker-panel", true },
        { "a*b*c", "aXXbYYc", true },
        { "a*b*c", "aXXbYY", false },
        { "a?c", "abc", true },
        { "a?c", "ac", false },
        { "[a-c]x", "bx", true },
        { "[!a-c]x", "bx", false },
        { "[!a-c]x", "dx", true },
        { "[]]", "]", true },
        { "*", "", true },
        { "", "", true },
        { "", "x", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(MUST(WildcardPattern::compile(c.pattern)).matches(c.label), c.matches) << c.pattern << " " << c.label;

    // Malformed classes fail when the pattern is compiled, not when it is matched: a class left
    // open, a range without an end, a closing bracket without an opening one, and a range that
    // runs backwards.
    for (char const* broken : { "tab-[", "[a-", "a]", "[z-a]" })
        EXPECT_FALSE(WildcardPattern::compile(broken)) << broken;

    auto star_only = MUST(WildcardPattern::compile("https://*?[x]", WildcardPattern::Syntax::StarOnly));
    EXPECT_TRUE(star_only.matches("https://a/b?[x]"));
    EXPECT_FALSE(star_only.matches("https://a/bc[x]"));
    EXPECT_TRUE(MUST(WildcardPattern::compile("mailto:*", WildcardPattern::Syntax::StarOnly)).matches("mailto:a/b/c"));
}

TEST(WildcardPattern, a_long_label_against_many_stars_stays_fast)
{
    // Backtracking to the latest star only: this would take ages if every star restarted.
    auto pattern = MUST(WildcardPattern::compile("*a*a*a*a*a*a*a*a*b"));
    // The label holds no `b`, so the match has to fail, and failing is the costly case: a matcher
    // that retried every star would go through a huge number of ways to split the letters before
    // giving up.
    EXPECT_FALSE(pattern.matches(std::string(20000, 'a')));
}

TEST(PathPattern, covers_folders_entries_and_everything_below)
{
    // Every base folder gets a path of its own, so a variable that resolved to the wrong folder
    // could not match by luck.
    BaseDirectories folders;
    for (size_t i = 0; i < folders.size(); ++i)
        folders[i] = "/folders/" + std::to_string(i + 1);
    // The enum value is one above the folder's index in the array, hence the subtraction here.
    folders[static_cast<size_t>(BaseDirectory::AppData) - 1] = "/home/u/.config/app";
    auto components = folder_components(folders);
    // Both sides are compared as lists of components. The subject must be absolute, because the
    // result of normalise_absolute_path is dereferenced without a test.
    auto covers = [&](char const* pattern, char const* subject) {
        return MUST(PathPattern::compile(pattern)).matches(*normalise_absolute_path(subject), components);
    };
    EXPECT_TRUE(covers("$APPDATA", "/home/u/.config/app"));
    EXPECT_FALSE(covers("$APPDATA", "/home/u/.config/app/x"));
    // `*` stands for exactly one component, so it reaches `x` but not `x/y`.
    EXPECT_TRUE(covers("$APPDATA/*", "/home/u/.config/app/x"));
    EXPECT_FALSE(covers("$APPDATA/*", "/home/u/.config/app/x/y"));
    EXPECT_TRUE(covers("$APPDATA/**", "/home/u/.config/app/x/y/z"));
    // `**` stands for any number of components, none included, so the folder itself is covered
    // too.
    EXPECT_TRUE(covers("$APPDATA/**", "/home/u/.config/app"));
    // Whole components are compared, not text prefixes: `appx` begins with `app` but is another
    // folder.
    EXPECT_FALSE(covers("$APPDATA/**", "/home/u/.config/appx/y"));
    EXPECT_FALSE(covers("$APPDATA/**", "/home/u/.config"));
    EXPECT_TRUE(covers("$APPDATA/cookies", "/home/u/.config/app/cookies"));
    EXPECT_FALSE(covers("$APPDATA/cookies", "/home/u/.config/app/cookies/x"));
    EXPECT_TRUE(covers("$APPDATA/a/**/z", "/home/u/.config/app/a/b/c/z"));
    EXPECT_TRUE(covers("/etc/os-release", "/etc/os-release"));
    EXPECT_TRUE(covers("/etc/*.conf", "/etc/x.conf"));
    EXPECT_FALSE(covers("/etc/*.conf", "/etc/a/x.conf"));
    // "$LOG" names no folder: the pattern stays text and covers nothing.
    EXPECT_FALSE(covers("$LOG/**", "/home/u/.config/app/x"));
    // An unknown variable must not shrink to an empty list of components, because that would equal
    // the root and cover it.
    EXPECT_FALSE(covers("$LOG", "/"));
    EXPECT_FALSE(PathPattern::compile("relative/x"));
    // A pattern with `..` is refused outright, whereas a subject has its `..` resolved, as the
    // next check shows.
    EXPECT_FALSE(PathPattern::compile("$APPDATA/../x"));

    // Traced: `a` is kept, `.` is dropped, `b` is added, two `..` take away `b` and `a`, the third
    // has nothing left to remove at the root, then `c` and `d` follow. The doubled and the
    // trailing slash add no component.
    EXPECT_EQ(join_path_components(*normalise_absolute_path("/a/./b/../../../c//d/")), "/c/d");
    EXPECT_FALSE(normalise_absolute_path("a/b"));
}

TEST(UrlPattern, matches_component_by_component)
{
    struct Case {
        char const* pattern;
        char const* url;
        bool matches;
    };
    Case const cases[] = {
        { "http://**", "http://example.com/a/b?c=d#e", true },
        { "http://**", "http://example.com:8080/", false },
        { "http://**", "https://example.com/", false },
        { "http://**:**", "http://example.com:8080/", true },
        { "https://**", "https://example.com:443/", true },
        { "https://*.example.com", "https://api.example.com/x", true },
        { "https://*.example.com", "https://example.org/x", false },
        { "https://example.com/api/*", "https://example.com/api/v1", true },
        { "https://example.com/api/*", "https://example.com/other", false },
        { "https://example.com/a?x=*", "https://example.com/a?x=1", true },
        { "https://example.com/a?x=*", "https://example.com/a?y=1", false },
        { "http://**", "ftp://example.com/", false },
    };
    for (auto const& c : cases) {
        auto parsed = MUST(Url::parse(c.url));
        EXPECT_EQ(MUST(UrlPattern::compile(c.pattern)).matches(parsed), c.matches) << c.pattern << " " << c.url;
    }
    EXPECT_FALSE(UrlPattern::compile("no-scheme"));
    // The bracket around the IPv6 host is never closed, so the pattern does not compile.
    EXPECT_FALSE(UrlPattern::compile("http://[::1"));
}

TEST(Acl, refuses_unknown_keys_other_windows_remote_pages_and_other_letter_case)
{
    AclTables tables;
    // Two grants under one key add up: a window needs to be covered by just one of them.
    tables.allowed["plugin:window|hide"].push_back(grant({ "main", "tab-*" }));
    tables.allowed["plugin:window|hide"].push_back(grant({ "notetaker-panel" }));
    auto acl = MUST(Acl::create(std::move(tables)));

    for (char const* label : { "main", "tab-", "tab-9", "notetaker-panel" })
        EXPECT_TRUE(acl->check_plugin_call("plugin:window|hide", local(label))) << label;
    for (char const* label : { "Tab-9", "xtab-1", "huddle", "" }) {
        auto refused = acl->check_plugin_call("plugin:window|hide", local(label));
        ASSERT_FALSE(refused) << label;
        EXPECT_EQ(refused.error().message, "Command plugin:window|hide not allowed by ACL");
    }
    // Keys are compared exactly, so another letter case or a trailing space makes a different key.
    // The message repeats the key as it was given, even when it is empty.
    for (char const* key :
        { "plugin:window|Hide", "plugin:Window|hide", "plugin:window|show", "plugin:window|hide ", "" }) {
        auto refused = acl->check_plugin_call(key, local("main"));
        ASSERT_FALSE(refused) << key;
        EXPECT_EQ(refused.error().message, "Command " + std::string(key) + " not allowed by ACL");
    }
    // The label is granted, but a grant without a remote context covers local pages only.
    EXPECT_FALSE(acl->check_plugin_call("plugin:window|hide", { "main", "https://example.com/", false }));
}

TEST(Acl, remote_grants_need_a_matching_page_and_the_denied_table_wins)
{
    AclTables tables;
    CommandGrant remote = grant({ "main" });
    // This grant covers pages whose address matches the pattern, in addition to the window label.
    // The page at `evil.test` is refused below although its label `main` also has a local grant.
    remote.context = { GrantContext::Kind::Remote,
        MUST(WildcardPattern::compile("https://*.example.com/*", WildcardPattern::Syntax::StarOnly)) };
    tables.allowed["plugin:log|log"].push_back(std::move(remote));
    tables.allowed["plugin:log|log"].push_back(grant({ "main", "widget" }));
    tables.denied["plugin:log|log"].push_back(grant({ "widget" }));
    auto acl = MUST(Acl::create(std::move(tables)));

    EXPECT_TRUE(acl->check_plugin_call("plugin:log|log", { "main", "https://app.example.com/x", false }));
    EXPECT_FALSE(acl->check_plugin_call("plugin:log|log", { "main", "https://evil.test/x", false }));
    EXPECT_TRUE(acl->check_plugin_call("plugin:log|log", local("main")));
    // The widget window is in both tables under this key, and the denied entry decides.
    EXPECT_FALSE(acl->check_plugin_call("plugin:log|log", local("widget")));
}

TEST(Acl, the_check_says_why_it_refuses_without_making_the_refusal_text)
{
    AclTables tables;
    tables.allowed["plugin:log|log"].push_back(grant({ "main", "widget" }));
    tables.denied["plugin:log|log"].push_back(grant({ "widget" }));
    tables.denied["plugin:log|clear"].push_back(grant({ "widget" }));
    auto acl = MUST(Acl::create(std::move(tables)));

    struct Case {
        char const* key;
        char const* label;
        AclRefusal refusal;
    };
    Case const cases[] = {
        { "plugin:log|flush", "main", AclRefusal::UnknownKey },
        { "plugin:log|log", "widget", AclRefusal::Denied },
        { "plugin:log|log", "huddle", AclRefusal::NotGranted },
        // A key that only the denied table names grants nobody.
        { "plugin:log|clear", "main", AclRefusal::NotGranted },
    };
    for (auto const& c : cases) {
        // decide gives the reason as a number in the error's detail and makes no text.
        // check_plugin_call asks the same question but answers with one message for every reason,
        // so only the detail tells an unknown key from a denied window.
        auto decided = acl->decide(c.key, local(c.label));
        ASSERT_FALSE(decided) << c.key << " " << c.label;
        EXPECT_EQ(decided.error().kind, ErrorKind::PermissionDenied) << c.key << " " << c.label;
        EXPECT_EQ(decided.error().detail, static_cast<unsigned char>(c.refusal)) << c.key << " " << c.label;
        EXPECT_EQ(acl->check_plugin_call(c.key, local(c.label)).error().message,
            "Command " + std::string(c.key) + " not allowed by ACL");
    }
    EXPECT_TRUE(acl->decide("plugin:log|log", local("main")));
}

TEST(Acl, a_call_carries_the_scopes_of_the_grants_that_cover_it_and_its_plugin_global_scope)
{
    AclTables tables;
    tables.allowed["plugin:fs|read_text_file"] = {};
    tables.allowed["plugin:fs|read_text_file"].push_back(grant({ "main", "huddle" }));
    tables.allowed["plugin:fs|read_text_file"].push_back(grant({ "main" }, 1));
    tables.allowed["plugin:fs|read_text_file"].push_back(grant({ "huddle" }, 2));
    tables.allowed["plugin:log|log"].push_back(grant({ "main" }));
    // These numbers are the ones the grants above carry. The first grant has none, so it admits
    // its windows without adding entries.
    tables.command_scopes[1] = Scope { { path("/one") }, {} };
    tables.command_scopes[2] = Scope { { path("/two") }, { path("/two/secret") } };
    // Global scopes are stored by plugin name, the part of the key between `plugin:` and `|`, and
    // apply to that plugin's calls whichever grant admitted them.
    tables.global_scopes["fs"] = Scope { { path("$APPDATA/**") }, { path("$APPDATA/private/**") } };
    auto acl = MUST(Acl::create(std::move(tables)));

    auto texts = [](std::vector<Json> const& list) {
        std::vector<std::string> result;
        for (auto const& entry : list)
            result.push_back(entry["path"]);
        return result;
    };
    auto main = MUST(acl->check_plugin_call("plugin:fs|read_text_file", local("main")));
    ASSERT_TRUE(main);
    EXPECT_EQ(texts(main->command().allow), std::vector<std::string> { "/one" });
    EXPECT_TRUE(main->command().deny.empty());
    EXPECT_EQ(texts(main->global().allow), std::vector<std::string> { "$APPDATA/**" });
    EXPECT_EQ(main->allowed().paths.size(), 2u);
    EXPECT_EQ(main->denied().paths.size(), 1u);

    auto huddle = MUST(acl->check_plugin_call("plugin:fs|read_text_file", local("huddle")));
    EXPECT_EQ(texts(huddle->command().allow), std::vector<std::string> { "/two" });
    EXPECT_EQ(texts(huddle->command().deny), std::vector<std::string> { "/two/secret" });
    // Two calls of one window share one prepared object.
    EXPECT_EQ(main.get(), MUST(acl->check_plugin_call("plugin:fs|read_text_file", local("main"))).get());

    // The log plugin has no scope of either kind, so the call is admitted with a null pointer.
    // Code that takes scopes has to tell this from a refusal.
    EXPECT_EQ(MUST(acl->check_plugin_call("plugin:log|log", local("main"))), nullptr);
}

TEST(Acl, keys_with_many_scoped_grants_are_scoped_per_call)
{
    AclTables tables;
    auto& grants = tables.allowed["plugin:http|fetch"];
    // Window `wN` is granted scope N, which allows `hostN` alone. Labels are matched whole, so the
    // grant for `w1` does not cover `w10`.
    for (uint64_t n = 1; n <= 10; ++n) {
        grants.push_back(grant({ "w" + std::to_string(n) }, n));
        tables.command_scopes[n] = Scope { { url("https://host" + std::to_string(n) + "/*") }, {} };
    }
    auto acl = MUST(Acl::create(std::move(tables)));
    auto scopes = MUST(acl->check_plugin_call("plugin:http|fetch", local("w10")));
    ASSERT_TRUE(scopes);
    EXPECT_TRUE(check_http_url(scopes.get(), "https://host10/x"));
    // `host1` belongs to the grant of another window, so its scope must not leak into this call
    // even though the key is the same.
    EXPECT_FALSE(check_http_url(scopes.get(), "https://host1/x"));
}

TEST(Acl, tables_that_do_not_hold_together_are_refused)
{
    {
        // The grant names scope 9, which command_scopes does not hold.
        AclTables tables;
        tables.allowed["plugin:fs|read_file"].push_back(grant({ "main" }, 9));
        EXPECT_FALSE(Acl::create(std::move(tables)));
    }
    // A key needs the `plugin:` prefix and a name that is not empty on each side of the bar.
    for (char const* key : { "fs|read_file", "plugin:fs", "plugin:|x", "plugin:fs|" }) {
        AclTables tables;
        tables.allowed[key].push_back(grant({ "main" }));
        EXPECT_FALSE(Acl::create(std::move(tables))) << key;
    }
    {
        AclTables tables;
        tables.allowed["plugin:fs|read_file"].push_back(grant({ "main" }));
        // Scope entries are compiled while the Acl is created, so a relative path fails here and
        // not at the first call.
        tables.global_scopes["fs"] = Scope { { path("not/absolute") }, {} };
        EXPECT_FALSE(Acl::create(std::move(tables)));
    }
    {
        AclTables tables;
        tables.allowed["plugin:fs|read_file"].push_back(grant({ "main" }));
        // An entry with neither a `path` nor a `url` member has no known meaning, and the whole
        // table is refused for it.
        tables.global_scopes["fs"] = Scope { { Json { { "host", "x" } } }, {} };
        EXPECT_FALSE(Acl::create(std::move(tables)));
    }
}

TEST(FsScope, deny_entries_win_over_allow_entries_and_the_run_time_list)
{
    BaseDirectories folders;
    for (size_t i = 0; i < folders.size(); ++i)
        folders[i] = "/nonexistent-zephrin/" + std::to_string(i + 1);
    folders[static_cast<size_t>(BaseDirectory::AppData) - 1] = "/nonexistent-zephrin/app";
    FsScope scope(folders);
    // One scope allows the folder and the other denies a part of it. A deny entry counts against
    // the allow entries of both scopes.
    auto scopes = MUST(CallScopes::compile({ { path("$APPDATA/**") }, {} }, { {}, { path("$APPDATA/private/**") } }));
    EXPECT_TRUE(scope.is_allowed("/nonexistent-zephrin/app/a.txt", &scopes));
    EXPECT_FALSE(scope.is_allowed("/nonexistent-zephrin/app/private/a.txt", &scopes));
    // Allowing the very file at run time does not lift the deny entry.
    scope.allow_file("/nonexistent-zephrin/app/private/a.txt");
    EXPECT_FALSE(scope.is_allowed("/nonexistent-zephrin/app/private/a.txt", &scopes));
    // Without scopes only the run-time list admits.
    EXPECT_FALSE(scope.is_allowed("/nonexistent-zephrin/app/a.txt", nullptr));
    scope.allow_directory("/nonexistent-zephrin/picked", Recursive::Yes);
    EXPECT_TRUE(scope.is_allowed("/nonexistent-zephrin/picked/x/y", nullptr));
    // A relative path is dropped without an error and is not resolved against the working
    // directory.
    scope.allow_file("relative/ignored");
    EXPECT_FALSE(scope.is_allowed("relative/ignored", nullptr));
}
