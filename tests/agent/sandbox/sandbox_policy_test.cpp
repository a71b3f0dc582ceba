#include "agent/sandbox/command_sandbox.h"
#include "agent/sandbox/sandbox_policy.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace zephrin::agent::sandbox {
namespace {

    bool holds(std::vector<std::filesystem::path> const& list, std::filesystem::path const& path)
    {
        return std::find(list.begin(), list.end(), path) != list.end();
    }

    TEST(SandboxPolicy, PathsOfTheSettingsAreTakenBelowTheHome)
    {
        std::filesystem::path home = "/home/u";
        struct Case {
            char const* text;
            std::optional<std::filesystem::path> expected;
        };
        for (auto const& [text, expected] : std::initializer_list<Case> {
                 { "~", "/home/u" },
                 { "~/.cache", "/home/u/.cache" },
                 { "go/pkg", "/home/u/go/pkg" },
                 { "/opt/cache/../store", "/opt/store" },
                 { "", std::nullopt },
             })
            EXPECT_EQ(expand_home_path(text, home), expected) << text;
    }

    TEST(SandboxPolicy, DeniedReadsHoldWhatExistsOfTheListTheSettingsAndWhereALinkLeads)
    {
        auto home = std::filesystem::temp_directory_path() / "sandbox-policy-home";
        std::filesystem::remove_all(home);
        for (auto const* folder : { "vault", ".ssh", ".gnupg", ".config/google-chrome", ".local/share/keyrings",
                 "notes/private", "elsewhere/keys" })
            std::filesystem::create_directories(home / folder);
        std::ofstream(home / ".netrc") << "machine x\n";
        std::filesystem::create_symlink(home / "vault", home / ".aws");
        SandboxSettings settings;
        settings.denied_reads = { "~/notes/private", (home / "elsewhere/keys").string(), "~/not-there" };
        auto denied = denied_read_paths(settings, home);
        for (auto const& path : { home / ".ssh", home / ".gnupg", home / ".config/google-chrome", home / ".netrc",
                 home / ".local/share/keyrings", home / ".aws", home / "vault", home / "notes/private",
                 home / "elsewhere/keys" })
            EXPECT_TRUE(holds(denied, path)) << path;
        for (auto const& path : { home / ".kube", home / "not-there" })
            EXPECT_FALSE(holds(denied, path)) << path;
        std::filesystem::remove_all(home);
    }

    TEST(SandboxPolicy, OnlyLinesThatReadLikeARefusalAreKept)
    {
        EXPECT_EQ(refusal_lines("building\ncp: cannot create regular file '/etc/x': Permission denied\ndone\n"),
            "cp: cannot create regular file '/etc/x': Permission denied");
        EXPECT_EQ(refusal_lines("all fine\n"), "");
        std::string many;
        for (int line = 0; line < 20; ++line)
            many += "Operation not permitted\n";
        auto kept = refusal_lines(many);
        EXPECT_EQ(std::count(kept.begin(), kept.end(), '\n'), 4);
    }

    TEST(SandboxPolicy, OnlyATrueMemberAsksToRunOutside)
    {
        EXPECT_TRUE(asks_outside_sandbox(Json { { "command", "x" }, { "outside_sandbox", true } }));
        for (auto const& arguments : { Json { { "outside_sandbox", "true" } }, Json { { "outside_sandbox", 1 } },
                 Json { { "outside_sandbox", false } }, Json::object(), Json::array() })
            EXPECT_FALSE(asks_outside_sandbox(arguments)) << arguments.dump();
    }

} // namespace
} // namespace zephrin::agent::sandbox
