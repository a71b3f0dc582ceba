#include "agent/safety/permission_impact.h"

#include "base/json/json_record.h"
#include "base/json/json_text.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <string>
#include <vector>

using namespace zephrin;
using namespace zephrin::agent;
using records::ImpactCategory;
using records::PermissionImpact;
using records::RiskLevel;

namespace {

PermissionImpact bash(std::string const& command, std::string_view cwd = "/proj")
{
    return permission_impact("bash", Json { { "command", command } }, cwd);
}

} // namespace

TEST(PermissionImpact, a_push_is_a_critical_command_that_sends_data_and_allows_no_grant)
{
    auto impact = bash("git push origin main");
    EXPECT_EQ(json::write_text(impact),
        R"({"category":"command","risk":"critical","cwd":"/proj","targets":[],"command":"git push origin main",)"
        R"("networkHosts":[],"changesFiles":true,"usesNetwork":true,"dataLeavesDevice":true,"reversible":true,)"
        R"("destructive":false,"requiresElevation":false,"canGrantSession":false,"canGrantPermanent":false})");
}

TEST(PermissionImpact, bash_risk_follows_deletion_elevation_publication_upload_and_network_use)
{
    struct Case {
        std::string command;
        RiskLevel risk;
        bool uses_network;
        bool data_leaves_device;
        bool destructive;
        bool requires_elevation;
    };
    Case const cases[] = {
        { "npm test", RiskLevel::Medium, false, false, false, false },
        { "git pull", RiskLevel::High, true, false, false, false },
        { "gh pr create --fill", RiskLevel::Critical, true, true, false, false },
        { "curl -d x=1 https://api.example.com/x", RiskLevel::Critical, true, true, false, false },
        { "curl -o out https://example.com/x", RiskLevel::High, true, false, false, false },
        { "rsync -a dist/ backup/", RiskLevel::Critical, true, true, false, false },
        { "rm -rf dist", RiskLevel::Critical, false, false, true, false },
        { "rm -fr build", RiskLevel::Critical, false, false, true, false },
        // Recursion without -f destroys the same tree, wherever the option stands.
        { "rm -r build", RiskLevel::Critical, false, false, true, false },
        { "rm -v -rf build", RiskLevel::Critical, false, false, true, false },
        { "rm build.o", RiskLevel::Medium, false, false, false, false },
        { "del /q x", RiskLevel::Critical, false, false, true, false },
        { "del /s x", RiskLevel::Critical, false, false, true, false },
        { "Remove-Item x -Recurse", RiskLevel::Critical, false, false, true, false },
        { "git reset --hard HEAD~1", RiskLevel::Critical, false, false, true, false },
        { "make && git clean -fdx", RiskLevel::Critical, false, false, true, false },
        { "echo git clean", RiskLevel::Medium, false, false, false, false },
        { "sudo ls", RiskLevel::Critical, false, false, false, true },
        // A line feed and the other command starts count like ";".
        { "echo ok\nrm -rf ~/x", RiskLevel::Critical, false, false, true, false },
        { "echo ok\nsudo ls", RiskLevel::Critical, false, false, false, true },
        { "true || rm -rf x", RiskLevel::Critical, false, false, true, false },
        { "echo $(rm -rf x)", RiskLevel::Critical, false, false, true, false },
        { "echo `reboot`", RiskLevel::Critical, false, false, true, false },
        { "(shutdown now)", RiskLevel::Critical, false, false, true, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.command);
        auto impact = bash(c.command);
        EXPECT_EQ(impact.category, ImpactCategory::Command);
        EXPECT_EQ(impact.risk, c.risk);
        EXPECT_EQ(impact.command, c.command);
        EXPECT_TRUE(impact.changes_files);
        EXPECT_EQ(impact.uses_network, c.uses_network);
        EXPECT_EQ(impact.data_leaves_device, c.data_leaves_device);
        EXPECT_EQ(impact.destructive, c.destructive);
        EXPECT_EQ(impact.reversible, !c.destructive);
        EXPECT_EQ(impact.requires_elevation, c.requires_elevation);
        bool const grants = c.risk != RiskLevel::Critical;
        EXPECT_EQ(impact.can_grant_session, grants);
        EXPECT_EQ(impact.can_grant_permanent, grants);
    }
}

TEST(PermissionImpact, network_hosts_list_each_address_host_once_with_a_port_only_when_it_is_not_the_default)
{
    struct Case {
        std::string command;
        std::vector<std::string> hosts;
    };
    Case const cases[] = {
        { "curl https://Example.COM:8443/x https://example.com:443/y", { "example.com:8443", "example.com" } },
        { "curl https://a.example/x && curl https://a.example/y", { "a.example" } },
        { "wget http://example.com:80/ http://example.com:8080/", { "example.com", "example.com:8080" } },
        { "curl http://[::1]:3000/x 'https://10.0.0.1/y'", { "[::1]:3000", "10.0.0.1" } },
        { "curl https://b\u00FCcher.example/", { "xn--bcher-kva.example" } },
        { "curl HTTPS://EXAMPLE.org", { "example.org" } },
        // Addresses that do not parse add nothing.
        { "curl https://:80/ http://[::1/ http://a%00b/ http://1.2.3.4.5/", {} },
        { "ls", {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(bash(c.command).network_hosts, c.hosts);
    }
}

TEST(PermissionImpact, a_bash_command_is_trimmed_and_read_from_any_json_value)
{
    EXPECT_EQ(permission_impact("bash", Json { { "command", " \xEF\xBB\xBF npm test\n" } }, "/p").command, "npm test");
    EXPECT_EQ(permission_impact("bash", Json { { "command", 42 } }, "/p").command, "42");
    auto missing = permission_impact("bash", Json::object(), "/p");
    EXPECT_EQ(missing.command, "");
    EXPECT_EQ(missing.risk, RiskLevel::Medium);
    EXPECT_EQ(permission_impact("bash", Json::array(), "/p").command, "");
}

TEST(PermissionImpact, file_changes_target_the_resolved_path_and_allow_every_grant)
{
    struct Case {
        Json arguments;
        std::vector<std::string> targets;
    };
    Case const cases[] = {
        { { { "path", "src/a.txt" } }, { "/proj/src/a.txt" } },
        { { { "path", "../other/./b.txt" } }, { "/other/b.txt" } },
        { { { "path", "/etc//hosts" } }, { "/etc/hosts" } },
        { { { "path", "/tmp/out/" } }, { "/tmp/out/" } },
        { { { "path", " \t" } }, {} },
        { { { "path", 7 } }, {} },
        { Json::object(), {} },
    };
    for (auto tool : { "write_file", "edit_file" }) {
        for (auto const& c : cases) {
            SCOPED_TRACE(std::string(tool) + " " + c.arguments.dump());
            auto impact = permission_impact(tool, c.arguments, "/proj");
            EXPECT_EQ(impact.category, ImpactCategory::Files);
            EXPECT_EQ(impact.risk, RiskLevel::Medium);
            EXPECT_EQ(impact.cwd, "/proj");
            EXPECT_EQ(impact.targets, c.targets);
            EXPECT_EQ(impact.command, std::nullopt);
            EXPECT_TRUE(
                impact.changes_files && impact.reversible && impact.can_grant_session && impact.can_grant_permanent);
            EXPECT_FALSE(
                impact.uses_network || impact.data_leaves_device || impact.destructive || impact.requires_elevation);
        }
    }
}

TEST(PermissionImpact, remote_cloud_and_unknown_tools_get_their_fixed_classes)
{
    auto remote = permission_impact("ssh_run", Json { { "server_id", "build box" }, { "command", "uptime" } }, "/p");
    EXPECT_EQ(json::write_text(remote),
        R"({"category":"remote","risk":"critical","cwd":"/p","targets":["build box"],"command":"uptime",)"
        R"("networkHosts":["build box"],"changesFiles":true,"usesNetwork":true,"dataLeavesDevice":true,)"
        R"("reversible":false,"destructive":true,"requiresElevation":false,"canGrantSession":false,)"
        R"("canGrantPermanent":false})");

    auto named = permission_impact("ssh_run", Json { { "server", "a" }, { "server_id", "b" } }, "/p");
    EXPECT_EQ(named.targets, std::vector<std::string> { "a" });
    EXPECT_EQ(named.command, "");
    auto unnamed = permission_impact("ssh_run", Json { { "server", 1 }, { "command", " x " } }, "/p");
    EXPECT_TRUE(unnamed.targets.empty() && unnamed.network_hosts.empty());
    EXPECT_EQ(unnamed.command, " x ");

    for (auto tool : { "box_assistant", "box_assistant:delete_box", "box_assistant:" }) {
        SCOPED_TRACE(tool);
        EXPECT_EQ(json::write_text(permission_impact(tool, Json::object(), "/p")),
            R"({"category":"cloud","risk":"critical","cwd":"/p","targets":[],"networkHosts":[],"changesFiles":false,)"
            R"("usesNetwork":true,"dataLeavesDevice":true,"reversible":false,"destructive":true,)"
            R"("requiresElevation":false,"canGrantSession":false,"canGrantPermanent":false})");
    }

    for (auto tool : { "box_assistant_x", "grep", "read_file" }) {
        SCOPED_TRACE(tool);
        EXPECT_EQ(json::write_text(permission_impact(tool, Json { { "q", 1 } }, "/p")),
            R"({"category":"other","risk":"high","cwd":"/p","targets":[],"networkHosts":[],"changesFiles":false,)"
            R"("usesNetwork":false,"dataLeavesDevice":false,"reversible":false,"destructive":false,)"
            R"("requiresElevation":false,"canGrantSession":true,"canGrantPermanent":false})");
    }
}

TEST(PermissionImpact, session_grant_keys_join_tool_folder_and_detail_with_nul)
{
    using namespace std::string_literals;
    auto key = [](std::string_view tool, Json const& arguments) {
        return session_grant_key(tool, arguments, "/proj", permission_impact(tool, arguments, "/proj"));
    };
    EXPECT_EQ(key("bash", { { "command", "  npm test " } }), "bash\0/proj\0npm test"s);
    EXPECT_EQ(key("bash", { { "command", "git push" } }), std::nullopt);
    EXPECT_EQ(key("write_file", { { "path", "src/a.txt" } }), "write_file\0/proj\0/proj/src/a.txt"s);
    EXPECT_EQ(key("edit_file", { { "path", "  " } }), "edit_file\0/proj\0  "s);
    EXPECT_EQ(key("edit_file", Json::object()), "edit_file\0/proj\0"s);
    EXPECT_EQ(key("ssh_run", { { "server", "a" } }), std::nullopt);
    EXPECT_EQ(key("box_assistant:x", Json::object()), std::nullopt);

    // The model's member order does not matter: both calls share one key.
    auto first = MUST(json::parse_text(R"({"z":1,"a":{"y":[1,2.5],"b":"x y"}})"));
    auto second = MUST(json::parse_text(R"({"a":{"b":"x y","y":[1,2.5]},"z":1})"));
    EXPECT_EQ(key("grep", first), R"(grep)"s + '\0' + "/proj"s + '\0' + R"({"a":{"b":"x y","y":[1,2.5]},"z":1})");
    EXPECT_EQ(key("grep", first), key("grep", second));
}

TEST(PermissionImpact, a_consent_request_shows_the_command_with_its_secrets_redacted)
{
    auto impact = bash("API_KEY=abcdefgh12 npm publish");
    EXPECT_EQ(impact.command, "API_KEY=abcdefgh12 npm publish");
    auto shown = consent_request_impact(impact);
    EXPECT_EQ(shown.command, "API_KEY=[REDACTED BY TAVO] npm publish");
    shown.command = impact.command;
    EXPECT_EQ(shown, impact);

    auto cloud = permission_impact("box_assistant", Json::object(), "/p");
    EXPECT_EQ(consent_request_impact(cloud), cloud);
}

TEST(PermissionImpact, a_deletion_is_destructive_however_it_is_started)
{
    std::string const destructive[] = {
        "env rm -rf ~/x",
        "env -i rm -rf ~/x",
        "bash -c 'rm -rf ~/x'",
        "sh -c \"cd /tmp && rm -rf x\"",
        "eval rm -rf ~/x",
        "eval 'rm -rf ~/x'",
        "bash -c \"eval 'rm -rf ~/x'\"",
        "rm -r -f ~/x",
        "rm -f -r ~/x",
        "rm -R -f ~/x",
        "rm -r -v -f ~/x",
        "rm --recursive --force ~/x",
        "rm -r --force ~/x",
        "/bin/rm -rf ~/x",
        "command rm -rf ~/x",
        "x=1 nohup rm -rf ~/x",
        "r\\m -rf ~/x",
        "ls | xargs rm -rf",
        "find ~/x -delete",
        "find . -name '*.o' -delete",
        "find ~/x -exec rm -rf {} +",
        "find ~/x -type f -exec /bin/rm -r -f {} \\;",
        "time git reset --hard HEAD",
        "env git clean -fdx",
        "rm -r build",
        "rm -v -rf build",
        "env rm -r build",
    };
    for (auto const& command : destructive) {
        SCOPED_TRACE(command);
        auto impact = bash(command);
        EXPECT_TRUE(impact.destructive);
        EXPECT_EQ(impact.risk, RiskLevel::Critical);
        EXPECT_FALSE(impact.can_grant_permanent);
        // The impact shows the command as written.
        EXPECT_EQ(impact.command, command);
    }
    std::string const harmless[] = {
        "bash -c 'rm -f x'",
        "echo 'rm -rf ~/x'",
        "find . -name '*.o' -print",
        "git commit -m 'find . -delete'",
    };
    for (auto const& command : harmless) {
        SCOPED_TRACE(command);
        EXPECT_FALSE(bash(command).destructive);
    }
}

TEST(PermissionImpact, deletions_that_destroy_as_much_as_a_forced_recursive_one_are_destructive)
{
    struct Case {
        std::string command;
        bool destructive;
    };
    Case const cases[] = {
        // Recursion in any spelling and any place among the options.
        { "rm -R build", true },
        { "rm --recursive build", true },
        { "rm --recu build", true },
        { "rm -vr build", true },
        { "rm build -r", true },
        { "busybox rm -r build", true },
        { "bash -c 'rm -r build'", true },
        { "ls | xargs rm -R", true },
        { "rm -- -r", false },
        { "rm -d empty", false },
        { "rm -f a.txt b.txt", false },
        // A pattern that names every entry of a folder, or every hidden one.
        { "rm dir/*", true },
        { "rm -f *", true },
        { "rm src/.*", true },
        { "rm ./*.*", true },
        { "rm .[!.]*", true },
        { "rm 'dir'/*/", true },
        { "rm *.o", false },
        { "rm build/*.log", false },
        { "rm 'dir/*'", false },
        { "rm dir/\\*", false },
        // Shredding and unlinking.
        { "shred -u secrets.txt", true },
        { "shred notes.txt", true },
        { "srm a", true },
        { "unlink a.txt", true },
        { "env unlink a.txt", true },
        // Removal after archiving, or before extracting over a folder.
        { "tar -czf out.tgz --remove-files src", true },
        { "tar cf out.tar src --rem", true },
        { "tar -xf in.tar --recursive-unlink", true },
        { "zip -rm out.zip src", true },
        { "zip --move out.zip a", true },
        { "7z a out.7z src -sdel", true },
        { "tar -czf out.tgz src", false },
        { "zip -r out.zip src", false },
        // Syncs that delete, in every form.
        { "rsync -a --delete src/ backup/", true },
        { "rsync -a --del src/ backup/", true },
        { "rsync -a --delete-after src/ backup/", true },
        { "rsync -a --delete-excluded src/ backup/", true },
        { "rsync -a --delete-missing-args src/ backup/", true },
        { "rsync -a --remove-source-files src/ backup/", true },
        { "rsync -a src/ backup/", false },
        // The fixed pattern's own words read as words, not as options of another tool.
        { "echo rm -r x", false },
        { "git commit -m 'rm -r x'", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.command);
        auto impact = bash(c.command);
        EXPECT_EQ(impact.destructive, c.destructive);
        EXPECT_EQ(impact.reversible, !c.destructive);
        if (c.destructive) {
            EXPECT_EQ(impact.risk, RiskLevel::Critical);
            EXPECT_FALSE(impact.can_grant_session || impact.can_grant_permanent);
        }
        EXPECT_EQ(impact.command, c.command);
    }
}

TEST(PermissionImpact, a_move_from_the_working_folder_to_a_place_outside_it_is_destructive)
{
    test_support::TempDir outside;
    test_support::TempDir work;
    std::filesystem::create_directories(work.path / "dir");
    std::filesystem::create_directories(work.path / "sub");
    std::filesystem::create_directory_symlink(outside.path, work.path / "out");
    std::filesystem::create_directory_symlink(work.path / "sub", work.path / "in");
    auto const cwd = work.path.string();
    struct Case {
        std::string command;
        bool destructive;
    };
    Case const cases[] = {
        { "mv dir ..", true },
        { "mv dir " + outside.path.string() + "/gone", true },
        { "mv dir ~/x", true },
        { "mv -t /tmp dir", true },
        { "mv --target-directory=/tmp dir", true },
        { "mv -vt/tmp dir", true },
        { "mv dir sub/../../x", true },
        // Through a link that leads out, to a name that does not exist yet or into it.
        { "mv dir out/new", true },
        { "mv dir out", true },
        { "mv * ..", true },
        { "bash -c 'mv dir /tmp/x'", true },
        { "mv dir sub/", false },
        { "mv dir in/x", false },
        { "mv a.txt b.txt", false },
        { "mv -S .bak dir sub", false },
        { "mv " + outside.path.string() + "/a " + outside.path.string() + "/b", false },
        { "mv dir", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(bash(c.command, cwd).destructive, c.destructive);
    }
}

TEST(PermissionImpact, wrapped_elevation_publication_and_network_use_are_seen_too)
{
    EXPECT_TRUE(bash("env sudo ls").requires_elevation);
    EXPECT_TRUE(bash("bash -c 'sudo ls'").requires_elevation);
    EXPECT_EQ(bash("env git push origin main").risk, RiskLevel::Critical);
    EXPECT_TRUE(bash("/usr/bin/git push").data_leaves_device);
    EXPECT_EQ(bash("g\\it pull").risk, RiskLevel::High);
}
