/*
 * Checks how the SSH server list is found, read and described, and how a password is handed to ssh
 * through a prompt program. The lists are JSON files in temporary folders, read back through an
 * ordered set of candidate paths. Runtime settings and environment variables are shared by the
 * whole process, so the tests that depend on them clear them first and hold the change in scoped
 * objects. The password tests compare the complete environment meant for ssh and look at the disk
 * while the setup lives and after it is gone.
 */
#include "agent/runtime/runtime_settings.h"
#include "agent/tools/ssh_client.h"
#include "agent/tools/ssh_servers.h"
#include "support/file_text.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace zephrin;
using namespace zephrin::agent;
using test_support::ScopedEnv;
using test_support::TempDir;
namespace fs = std::filesystem;

namespace {

// Keeps the order of the list, so comparing names checks the order of the servers too.
std::vector<std::string> names_of(std::vector<SshServer> const& servers)
{
    std::vector<std::string> names;
    for (auto const& server : servers)
        names.push_back(server.name);
    return names;
}

// Runs to the end instead of stopping at the first match, so a later duplicate wins. A missing
// variable gives nullopt, which stays distinct from an empty value.
std::optional<std::string> value_of(EnvironmentPairs const& env, std::string const& name)
{
    std::optional<std::string> found;
    for (auto const& [key, value] : env) {
        if (key == name)
            found = value;
    }
    return found;
}

// Settings and variables that choose the list's place, cleared for one test.
struct NoConfiguredPlaces {
    ScopedEnv ssh_config { "TAVO_SSH_CONFIG", std::nullopt };
    ScopedEnv config_dir { "TAVO_CONFIG_DIR", std::nullopt };
    // The settings outlive a test, so they are emptied on entry against leftovers and again on
    // exit, so that a value such as "/host" does not reach the next test.
    NoConfiguredPlaces() { agent_runtime_settings_set({}); }
    ~NoConfiguredPlaces() { agent_runtime_settings_set({}); }
};

} // namespace

TEST(SshServers, the_first_usable_candidate_decides_even_when_it_is_empty)
{
    TempDir dir;
    struct Case {
        char const* first;
        std::vector<std::string> names;
    };
    // An array, bare or under "servers", ends the search even without entries. An object without
    // such an array, or text that does not parse, passes the search on to second.json. The last
    // row looks like a list, but its byte 0xff is not valid UTF-8.
    Case const cases[] = {
        { R"([{"name":"a","host":"h"}])", { "a" } },
        { R"({"servers":[]})", {} },
        { R"({})", { "later" } },
        { R"({"servers":{}})", { "later" } },
        { "not json", { "later" } },
        { "[\"\xff\"]", { "later" } },
    };
    // Stays the same for every row, so "later" shows up just when first.json was passed over.
    test_support::write_file_text(dir.path / "second.json", R"({"servers":[{"name":"later","host":"h"}]})");
    for (auto const& c : cases) {
        test_support::write_file_text(dir.path / "first.json", c.first);
        // The first two candidates are a file that was never written and a folder; both must be
        // skipped without ending the search.
        EXPECT_EQ(names_of(ssh_load_servers(
                      { dir.path / "missing.json", dir.path, dir.path / "first.json", dir.path / "second.json" })),
            c.names)
            << c.first;
    }
}

TEST(SshServers, entries_without_a_usable_name_or_host_are_dropped_in_place)
{
    TempDir dir;
    // Of the seven entries five go: a blank name, a missing name, a missing host, a number as name
    // and a bare text. The unknown member "extra" does not cost "two" its place.
    test_support::write_file_text(dir.path / "ssh.json",
        R"({"servers":[{"name":"one","host":"h1"},{"name":"   ","host":"h"},{"host":"h"},{"name":"x"},)"
        R"({"name":5,"host":"h"},"text",{"name":"two","host":"h2","extra":true}]})");
    EXPECT_EQ(names_of(ssh_load_servers({ dir.path / "ssh.json" })), (std::vector<std::string> { "one", "two" }));
}

TEST(SshServers, optional_members_read_as_the_list_writes_them)
{
    struct Case {
        char const* entry;
        std::optional<std::string> port;
        std::optional<std::string> id;
        std::optional<std::string> user;
    };
    // A port may be a number or text and comes out as text; 0, "" and true mean no port. An empty
    // id stays an empty text while an empty user counts as absent, and the number 7 is not turned
    // into the id "7".
    Case const cases[] = {
        { R"({"port":22})", "22", {}, {} },
        { R"({"port":"22"})", "22", {}, {} },
        { R"({"port":0})", {}, {}, {} },
        { R"({"port":""})", {}, {}, {} },
        { R"({"port":true,"id":"","user":""})", {}, "", {} },
        { R"({"id":7,"user":"deploy"})", {}, {}, "deploy" },
    };
    for (auto const& c : cases) {
        auto entry = Json::parse(c.entry);
        // Name and host are added to every row because an entry without them is dropped, whatever
        // its other members say.
        entry["name"] = "n";
        entry["host"] = "h";
        auto server = read_ssh_server(entry);
        ASSERT_TRUE(server) << c.entry;
        EXPECT_EQ(server->port, c.port) << c.entry;
        EXPECT_EQ(server->id, c.id) << c.entry;
        EXPECT_EQ(server->user, c.user) << c.entry;
    }
}

TEST(SshServers, labels_and_summary_show_target_port_and_notes_but_never_the_password)
{
    // One server fills the optional members and the other has none, so the labels show that "@",
    // ":" and the dash vanish together with their values.
    SshServer db { .name = "prod db",
        .host = "db1",
        .port = "2222",
        .user = "deploy",
        .password = "s3cret-pw",
        .notes = "main database" };
    SshServer web { .name = "web", .host = "web1" };
    EXPECT_EQ(ssh_server_label(db), "prod db (deploy@db1:2222)");
    EXPECT_EQ(ssh_server_label(web), "web (web1)");
    EXPECT_EQ(collect_ssh_server_labels({ db, web }),
        (std::vector<std::string> { "- prod db (deploy@db1:2222) \u2014 main database", "- web (web1)" }));

    auto summary = ssh_servers_summary({ db, web });
    // Only the start and the end are pinned; the wording between them can change without touching
    // this test.
    EXPECT_TRUE(summary.starts_with("# Remote servers (SSH)\nThe user configured these servers;"));
    EXPECT_TRUE(
        summary.ends_with("pass them verbatim:\n- prod db (deploy@db1:2222) \u2014 main database\n- web (web1)"));
    EXPECT_EQ(summary.find("s3cret-pw"), std::string::npos);
    EXPECT_EQ(ssh_servers_summary({}), "");
}

TEST(SshServers, candidate_paths_follow_settings_then_variables_then_home)
{
    NoConfiguredPlaces clean;
    TempDir home;
    // Points home at a temporary folder, so the real lists of whoever runs the test are neither
    // read nor overwritten.
    ScopedEnv home_variable("HOME", home.path.string());

    auto defaults = ssh_config_paths();
    // More places may come before the two under home, so just the last two are compared. The size
    // check must come first, since size() - 2 would wrap around on a shorter list.
    ASSERT_GE(defaults.size(), 2u);
    EXPECT_EQ(defaults[defaults.size() - 2], home.path / ".veltrix" / "agent" / "ssh.json");
    EXPECT_EQ(defaults.back(), home.path / ".veltrixbeta" / "agent" / "ssh.json");

    {
        // From here each source is set on top of the weaker ones and must replace their paths, not
        // add to them.
        ScopedEnv folder("TAVO_CONFIG_DIR", "/cfg");
        EXPECT_EQ(ssh_config_paths(), (std::vector<fs::path> { "/cfg/ssh.json" }));
        ScopedEnv file("TAVO_SSH_CONFIG", "/elsewhere/list.json");
        EXPECT_EQ(ssh_config_paths(), (std::vector<fs::path> { "/elsewhere/list.json" }));
        // A set but missing file is still the only candidate: the list is then empty.
        test_support::write_file_text(home.path / ".veltrix" / "agent" / "ssh.json", R"([{"name":"a","host":"h"}])");
        // The list just written under home would yield "a" if home were still a candidate.
        EXPECT_TRUE(ssh_load_servers(ssh_config_paths()).empty());

        // Both variables are still set here, so the folder from the settings beats even the file
        // variable.
        agent_runtime_settings_set({ .config_dir = fs::path("/host") });
        EXPECT_EQ(ssh_config_paths(), (std::vector<fs::path> { "/host/ssh.json" }));
        agent_runtime_settings_set({ .config_dir = fs::path("/host"), .ssh_config_file = fs::path("/host/x.json") });
        EXPECT_EQ(ssh_config_paths(), (std::vector<fs::path> { "/host/x.json" }));
    }
}

TEST(SshAskpass, without_a_password_only_the_inherited_secrets_are_dropped)
{
    TempDir temp;
    EnvironmentPairs inherited = { { "PATH", "/bin" }, { "TAVO_SSH_PASSWORD", "leak" }, { "SSH_ASKPASS", "/x" },
        { "TAVO_SSH_PASSWORD_FILE", "/f" }, { "TAVO_SSH_ASKPASS", "1" } };
    auto setup = ssh_prepare_askpass(std::nullopt, inherited, "/prompt", temp.path);
    ASSERT_TRUE(setup);
    EXPECT_EQ(setup->env, (EnvironmentPairs { { "PATH", "/bin" }, { "SSH_ASKPASS", "/x" } }));
    EXPECT_FALSE(setup->password_folder);
    EXPECT_TRUE(fs::is_empty(temp.path));
}

TEST(SshAskpass, a_password_goes_into_a_private_file_that_leaves_with_the_setup)
{
    TempDir temp;
    // Declared outside the block so that the path is still known after the setup is destroyed.
    fs::path folder;
    {
        // The space and the line break show that the password is written byte for byte. The empty
        // DISPLAY counts as unset and gets replaced below, and the old password must not survive.
        auto setup = ssh_prepare_askpass(
            "pa ss\nword", { { "DISPLAY", "" }, { "TAVO_SSH_PASSWORD", "old" } }, "/prompt", temp.path);
        ASSERT_TRUE(setup);
        ASSERT_TRUE(setup->password_folder);
        folder = setup->password_folder->folder();
        EXPECT_EQ(folder.parent_path(), temp.path);
        EXPECT_TRUE(folder.filename().string().starts_with("tavo-ssh-askpass-"));

        struct stat folder_info { };
        struct stat file_info { };
        ASSERT_EQ(::stat(folder.c_str(), &folder_info), 0);
        ASSERT_EQ(::stat((folder / "password").c_str(), &file_info), 0);
        // The mask removes the file type bits, leaving the permissions: nothing for group and
        // others.
        EXPECT_EQ(folder_info.st_mode & 0777, 0700u);
        EXPECT_EQ(file_info.st_mode & 0777, 0600u);
        std::ifstream in(folder / "password", std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "pa ss\nword");

        // OpenSSH uses the prompt program even with a terminal when SSH_ASKPASS_REQUIRE is
        // "force"; older releases also want a DISPLAY. The password itself travels only as the
        // path of its file.
        EXPECT_EQ(setup->env,
            (EnvironmentPairs { { "TAVO_SSH_ASKPASS", "1" },
                { "TAVO_SSH_PASSWORD_FILE", (folder / "password").string() }, { "SSH_ASKPASS", "/prompt" },
                { "SSH_ASKPASS_REQUIRE", "force" }, { "DISPLAY", "tavo:0" } }));
        for (auto const& [name, value] : setup->env)
            EXPECT_EQ(value.find("pa ss"), std::string::npos) << name;
    }
    EXPECT_FALSE(fs::exists(folder));
}

TEST(SshAskpass, a_display_of_the_user_stays_and_failures_leave_nothing)
{
    TempDir temp;
    auto setup = ssh_prepare_askpass("pw", { { "DISPLAY", ":1" } }, "/prompt", temp.path);
    ASSERT_TRUE(setup);
    EXPECT_EQ(value_of(setup->env, "DISPLAY"), ":1");

    EXPECT_FALSE(ssh_prepare_askpass("pw", {}, "/prompt", temp.path / "missing"));
    auto no_prompt = ssh_prepare_askpass("pw", {}, "", temp.path);
    ASSERT_FALSE(no_prompt);
    EXPECT_EQ(no_prompt.error().message, "no password prompt program is configured");
}

TEST(SshAskpass, the_prompt_program_comes_from_the_host_then_the_environment)
{
    NoConfiguredPlaces clean;
    // Cleared first so that a value from the machine running the test cannot answer for the empty
    // case.
    ScopedEnv variable("TAVO_SSH_ASKPASS_EXECUTABLE", std::nullopt);
    EXPECT_EQ(askpass_program_path(), "");
    ScopedEnv set("TAVO_SSH_ASKPASS_EXECUTABLE", "/from/env");
    EXPECT_EQ(askpass_program_path(), "/from/env");
    agent_runtime_settings_set({ .ssh_askpass_executable = "/from/host" });
    EXPECT_EQ(askpass_program_path(), "/from/host");
}
