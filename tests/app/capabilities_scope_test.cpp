// The scopes the built-in grants hand to the file-system, HTTP and opener plug-ins,
// judged by the shell's matchers as those plug-ins use them.

#include "app/capabilities.h"
#include "app/config.h"
#include "shell/acl_fs_scope.h"
#include "shell/invoke.h"
#include "support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>

using namespace zephrin;
namespace fs = std::filesystem;

namespace {

// A private HOME with the XDG folders below it, for the life of one test.
class ScopeTest : public testing::Test {
protected:
    void SetUp() override
    {
        m_home = m_temp.path;
        setenv("HOME", m_home.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (m_home / ".config").c_str(), 1);
        setenv("XDG_DATA_HOME", (m_home / ".local/share").c_str(), 1);
        setenv("XDG_CACHE_HOME", (m_home / ".cache").c_str(), 1);
        setenv("XDG_STATE_HOME", (m_home / ".local/state").c_str(), 1);
        m_acl = MUST(shell::Acl::create(MUST(app::build_access_tables())));
        m_scope = std::make_unique<shell::FsScope>(shell::resolve_base_directories(folders()));
    }

    paths::AppFolders folders() const { return { std::string(app::IDENTIFIER) }; }

    std::shared_ptr<shell::CallScopes const> scopes(std::string_view key, std::string label = "main") const
    {
        shell::Caller caller { std::move(label), "zephrin://localhost/index.html", true };
        return MUST(m_acl->check_plugin_call(key, caller));
    }

    bool fs_admits(std::string_view key, fs::path const& path) const
    {
        return m_scope->is_allowed(path.string(), scopes(key).get());
    }

    test_support::TempDir m_temp { "zephrin-acl" };
    fs::path m_home;
    std::shared_ptr<shell::Acl const> m_acl;
    std::unique_ptr<shell::FsScope> m_scope;
};

} // namespace

TEST_F(ScopeTest, read_text_file_reaches_every_application_folder_at_any_depth)
{
    for (fs::path folder :
        { folders().config(), folders().data(), folders().local_data(), folders().cache(), folders().log() }) {
        for (fs::path path : { folder, folder / "settings.json", folder / "a/b/c/deep.txt", folder / "x/../y.txt" }) {
            EXPECT_TRUE(fs_admits("plugin:fs|read_text_file", path)) << path;
            EXPECT_TRUE(fs_admits("plugin:fs|read_file", path)) << path;
        }
    }
    // The same grant from a tab window carries the same scopes.
    EXPECT_TRUE(
        m_scope->is_allowed((folders().data() / "f").string(), scopes("plugin:fs|read_text_file", "tab-7").get()));
}

TEST_F(ScopeTest, release_files_are_readable_as_text_only)
{
    for (char const* path :
        { "/etc/os-release", "/usr/lib/os-release", "/System/Library/CoreServices/SystemVersion.plist" })
        EXPECT_TRUE(fs_admits("plugin:fs|read_text_file", path)) << path;
    auto refused = m_scope->check("/etc/os-release", scopes("plugin:fs|read_file").get());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "forbidden path: /etc/os-release");
    EXPECT_FALSE(fs_admits("plugin:fs|read_text_file", "/etc/passwd"));
    EXPECT_FALSE(fs_admits("plugin:fs|read_text_file", "/etc/os-release/../passwd"));
}

TEST_F(ScopeTest, the_web_view_data_folder_is_refused_although_local_data_is_allowed)
{
    fs::path webview = paths::webview_data_dir(app::IDENTIFIER);
    ASSERT_TRUE(webview.string().starts_with(folders().local_data().string()));
    for (fs::path path : { webview, webview / "cookies", webview / "hsts-storage.sqlite",
             webview / "localstorage/zephrin_localhost_0.localstorage", webview / "WebKitCache/Version 16/Records",
             webview / "deviceidhashsalts/1", folders().local_data() / "x/../webview/cookies" }) {
        auto refused = m_scope->check(path.string(), scopes("plugin:fs|read_text_file").get());
        ASSERT_FALSE(refused) << path;
        EXPECT_EQ(refused.error().message, "forbidden path: " + path.string());
    }
    EXPECT_TRUE(fs_admits("plugin:fs|read_text_file", folders().local_data() / "webview-notes.txt"));
}

TEST_F(ScopeTest, the_linux_web_view_files_directly_below_local_data_stay_refused)
{
    fs::path local = folders().local_data();
    for (fs::path path : { local / "cookies", local / "hsts-storage.sqlite", local / "WebKitCache/Version 16/Records",
             local / "localstorage/zephrin_localhost_0.localstorage", local / "CacheStorage/salt",
             local / "serviceworkers/registrations", local / "databases/indexeddb/x", local / "mediakeys/k",
             local / "storage/s", local / "x/../cookies" }) {
        auto refused = m_scope->check(path.string(), scopes("plugin:fs|read_file").get());
        ASSERT_FALSE(refused) << path;
        EXPECT_EQ(refused.error().message, "forbidden path: " + path.string());
    }
    // The two file entries name those files only.
    for (fs::path path : { local / "cookies.txt", local / "cookies-backup/a", local / "hsts-storage.sqlite-journal" })
        EXPECT_TRUE(fs_admits("plugin:fs|read_file", path)) << path;
}

TEST_F(ScopeTest, parent_components_are_resolved_before_matching)
{
    for (std::string suffix : std::vector<std::string> {
             "/../../etc/passwd", "/../x", "/sub/../../x", "/../" + std::string(app::IDENTIFIER) + "x/f" }) {
        std::string path = folders().data().string() + suffix;
        auto refused = m_scope->check(path, scopes("plugin:fs|read_text_file").get());
        ASSERT_FALSE(refused) << path;
        EXPECT_EQ(refused.error().message, "forbidden path: " + path);
    }
    EXPECT_FALSE(fs_admits("plugin:fs|read_text_file", "relative/settings.json"));
    EXPECT_FALSE(fs_admits("plugin:fs|read_text_file", ""));
    auto admitted = m_scope->check(folders().data().string() + "/a/./b/../c.txt", scopes("plugin:fs|read_file").get());
    ASSERT_TRUE(admitted);
    EXPECT_EQ(*admitted, folders().data() / "a/c.txt");
}

TEST_F(ScopeTest, a_link_inside_an_allowed_folder_does_not_lead_outside_the_scope)
{
    fs::create_directories(folders().data());
    fs::create_directories(paths::webview_data_dir(app::IDENTIFIER));
    fs::create_directory_symlink("/etc", folders().data() / "etc");
    fs::create_directory_symlink(paths::webview_data_dir(app::IDENTIFIER), folders().data() / "wv");
    EXPECT_FALSE(fs_admits("plugin:fs|read_file", folders().data() / "etc/passwd"));
    EXPECT_FALSE(fs_admits("plugin:fs|read_file", folders().data() / "wv/cookies"));
    // A link that stays inside the scope is fine.
    fs::create_directories(folders().cache());
    fs::create_directory_symlink(folders().cache(), folders().data() / "cache");
    EXPECT_TRUE(fs_admits("plugin:fs|read_file", folders().data() / "cache/blob"));
}

TEST_F(ScopeTest, a_picked_file_is_admitted_afterwards_but_never_inside_denied_folders)
{
    fs::path document = paths::document_dir() / "report.txt";
    EXPECT_FALSE(fs_admits("plugin:fs|read_text_file", document));
    m_scope->allow_file(document);
    EXPECT_TRUE(fs_admits("plugin:fs|read_text_file", document));
    EXPECT_TRUE(fs_admits("plugin:fs|write_text_file", document));
    EXPECT_FALSE(fs_admits("plugin:fs|read_text_file", paths::document_dir() / "other.txt"));

    fs::path folder = paths::download_dir() / "picked";
    m_scope->allow_directory(folder, shell::Recursive::No);
    EXPECT_TRUE(fs_admits("plugin:fs|read_dir", folder));
    EXPECT_TRUE(fs_admits("plugin:fs|read_file", folder / "a.txt"));
    EXPECT_FALSE(fs_admits("plugin:fs|read_file", folder / "sub/a.txt"));
    m_scope->allow_directory(folder, shell::Recursive::Yes);
    EXPECT_TRUE(fs_admits("plugin:fs|read_file", folder / "sub/a.txt"));
    EXPECT_FALSE(fs_admits("plugin:fs|read_file", paths::download_dir() / "pickedx/a.txt"));

    // A picked name is literal, not a pattern.
    m_scope->allow_file(paths::document_dir() / "*");
    EXPECT_FALSE(fs_admits("plugin:fs|read_file", paths::document_dir() / "secret.txt"));

    // Deny wins over the run-time list.
    m_scope->allow_directory(paths::webview_data_dir(app::IDENTIFIER), shell::Recursive::Yes);
    EXPECT_FALSE(fs_admits("plugin:fs|read_file", paths::webview_data_dir(app::IDENTIFIER) / "cookies"));
}

TEST_F(ScopeTest, fetch_admits_every_http_and_https_url_and_nothing_else)
{
    char const* admitted[] = {
        "https://api.example.com/v1/items?limit=5&after=abc",
        "http://192.168.1.20:8080/status?x=1",
        "http://localhost/",
        "https://example.com:8443/a/b#frag",
        "https://user:pass@example.com/",
        "http://[::1]:3000/x",
        "https://example.com:443/same-as-default-port",
    };
    for (char const* key : { "plugin:http|fetch", "plugin:http|fetch_cancel", "plugin:http|fetch_send",
             "plugin:http|fetch_read_body", "plugin:http|fetch_cancel_body" }) {
        auto call_scopes = scopes(key);
        for (char const* url : admitted)
            EXPECT_TRUE(shell::check_http_url(call_scopes.get(), url)) << key << " " << url;
    }
    auto call_scopes = scopes("plugin:http|fetch");
    for (char const* url :
        { "ftp://example.com/file.txt", "file:///etc/passwd", "ws://example.com/", "not a url", "" }) {
        auto refused = shell::check_http_url(call_scopes.get(), url);
        ASSERT_FALSE(refused) << url;
        EXPECT_EQ(refused.error().message, std::string("url not allowed on the configured scope: ") + url);
    }
}

TEST_F(ScopeTest, open_url_admits_mail_phone_web_and_product_links_only)
{
    auto call_scopes = scopes("plugin:opener|open_url");
    char const* admitted[] = { "mailto:someone@example.com", "tel:+4930123456", "https://example.com/page?x=1",
        "http://example.com", "whatsapp://send?text=hi", "msteams:/l/chat/0/0?users=a@b.c", "veltrix-zephrin://open/x",
        "veltrix-tavo://panel", "custom:anything", "https://app.veltrix.kestrelia.com" };
    for (char const* url : admitted)
        EXPECT_TRUE(shell::check_opener_url(call_scopes.get(), url)) << url;
    for (char const* url : { "file:///etc/passwd", "javascript:alert(1)", "ftp://example.com/", "smb://host/share",
             "veltrix-zephrinx:y" }) {
        auto refused = shell::check_opener_url(call_scopes.get(), url);
        ASSERT_FALSE(refused) << url;
        EXPECT_EQ(refused.error().message, std::string("Not allowed to open url ") + url);
    }
}
