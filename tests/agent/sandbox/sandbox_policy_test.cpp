/*
 * Checks how the sandbox's settings and the contents of a home become lists of paths: those a
 * command may not read and those it may write as caches. Most tests build a temporary home, point
 * the XDG variables at it, create files or links and then ask for a list, so the files must exist
 * before the call. The lists hold folders as well as files, which is why helpers judge a path by
 * what lies above it. The last tests need no home: they pick refusals out of a command's output
 * and read a request to run outside the sandbox.
 */
#include "agent/sandbox/command_sandbox.h"
#include "agent/sandbox/sandbox_policy.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace zephrin::agent::sandbox {
namespace {

    // Looks for the exact path, so a folder in the list does not make its contents match; readable
    // below adds that. Paths are compared by their text, without following links.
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
        // A path without a leading slash is taken below the home just like one with a tilde. An
        // absolute path stays outside it but loses its dot-dot parts, and empty text gives no path
        // at all, so an empty setting cannot stand for the whole home.
        for (auto const& [text, expected] : std::initializer_list<Case> {
                 { "~", "/home/u" },
                 { "~/.cache", "/home/u/.cache" },
                 { "go/pkg", "/home/u/go/pkg" },
                 { "/opt/cache/../store", "/opt/store" },
                 { "", std::nullopt },
             })
            EXPECT_EQ(expand_home_path(text, home), expected) << text;
    }

    // A home of its own, with the XDG folders in their usual places below it, so that
    // the walk meets only what the test made.
    struct TestHome {
        test_support::TempDir folder { "sandbox-policy-home" };
        // Members are initialised in the order of their declaration: home needs folder, and the
        // variables below need home, so this order must stay.
        std::filesystem::path home = folder.path;
        test_support::ScopedEnv config { "XDG_CONFIG_HOME", (home / ".config").string() };
        test_support::ScopedEnv data { "XDG_DATA_HOME", (home / ".local/share").string() };
        test_support::ScopedEnv state { "XDG_STATE_HOME", (home / ".local/state").string() };
        test_support::ScopedEnv cache { "XDG_CACHE_HOME", (home / ".cache").string() };
        test_support::ScopedEnv history { "HISTFILE", std::nullopt };

        void make(std::initializer_list<char const*> files) const
        {
            // The paths are relative to the home, and the contents do not matter to the tests,
            // which look at names and places.
            for (auto const* file : files)
                folder.write_file(file, "x\n");
        }
    };

    // Whether a command could read the path: neither it nor a folder above it is denied.
    bool readable(std::vector<std::filesystem::path> const& denied, std::filesystem::path const& path)
    {
        // Climbs from the path towards the root and stops there, as the root has no relative part.
        // For .ssh/id_ed25519 it tries the file, then .ssh, then the home and the folders above
        // it, so a denied .ssh is enough to make the key unreadable.
        for (auto at = path; at.has_relative_path(); at = at.parent_path()) {
            if (holds(denied, at))
                return false;
        }
        return true;
    }

    TEST(SandboxPolicy, DeniedReadsHoldWhatExistsOfTheListTheSettingsAndWhereALinkLeads)
    {
        TestHome test;
        auto const& home = test.home;
        for (auto const* folder : { "vault", ".ssh", ".gnupg", ".config/google-chrome", ".local/share/keyrings",
                 "notes/private", "elsewhere/keys" })
            std::filesystem::create_directories(home / folder);
        std::ofstream(home / ".netrc") << "machine x\n";
        // The link and the folder it leads to must both be denied: with .aws alone in the list,
        // the same files could still be read under the name vault.
        std::filesystem::create_symlink(home / "vault", home / ".aws");
        SandboxSettings settings;
        // One entry with a tilde, one absolute and one that does not exist. The last must leave no
        // trace in the list, and neither must .kube, a name the test never creates.
        settings.denied_reads = { "~/notes/private", (home / "elsewhere/keys").string(), "~/not-there" };
        auto denied = denied_read_paths(settings, home);
        for (auto const& path : { home / ".ssh", home / ".gnupg", home / ".config/google-chrome", home / ".netrc",
                 home / ".local/share/keyrings", home / ".aws", home / "vault", home / "notes/private",
                 home / "elsewhere/keys" })
            EXPECT_TRUE(holds(denied, path)) << path;
        for (auto const& path : { home / ".kube", home / "not-there" })
            EXPECT_FALSE(holds(denied, path)) << path;
    }

    // The home's hidden entries and the XDG folders are closed unless something needs
    // them, whatever tool put its token there; the credential files inside open folders
    // stay closed, and the settings widen and narrow the rest.
    TEST(SandboxPolicy, TheHomeIsClosedButForWhatBuildsNeedAndTheSettingsOpen)
    {
        TestHome test;
        auto const& home = test.home;
        test.make({ ".pgpass", ".s3cfg", ".boto", ".my.cnf", ".Xauthority", ".bash_history", ".zsh_history",
            ".config/containers/auth.json", ".config/sops/age/keys.txt", ".oci/config", ".config/doctl/config.yaml",
            ".netlify/config.json", ".config/configstore/firebase-tools.json", ".wrangler/config/default.toml",
            ".local/share/fish/fish_history", ".local/state/app/log", ".newtool/credentials", ".config/newtool/token",
            ".config/git/credentials", ".cargo/credentials.toml", ".bashrc", ".gitconfig", ".config/git/ignore",
            ".cache/pip/x", ".npm/_cacache/x", ".cargo/bin/cargo", ".cargo/config.toml", ".rustup/settings.toml",
            ".local/bin/tool", ".config/pip/pip.conf", ".m2/repository/x.jar", ".m2/settings.xml",
            "projects/app/main.c", ".dotfiles/gitconfig", ".dotfiles/secret", ".work/app/main.c", ".mytool/state",
            ".cache/huggingface/token", ".ssh/id_ed25519" });
        // A link cannot be created over an existing name, so the plain file moves away first. The
        // link then makes .dotfiles/gitconfig something builds need, while .dotfiles/secret beside
        // it stays closed.
        std::filesystem::rename(home / ".gitconfig", home / ".gitconfig-old");
        std::filesystem::create_symlink(home / ".dotfiles/gitconfig", home / ".gitconfig");
        SandboxSettings settings;
        // The three entries test different limits: .mytool opens a folder that would be closed,
        // .ssh must stay closed although it is asked for, and newtool is opened here only to have
        // its token denied again on the next line.
        settings.allowed_reads = { "~/.mytool", "~/.ssh", "~/.config/newtool" };
        settings.denied_reads = { "~/.config/newtool/token" };
        // The last argument names the folders the command works in. It opens .work/app inside the
        // closed .work without a setting for it.
        auto denied = denied_read_paths(settings, home, { home / ".work/app" });
        struct Case {
            char const* path;
            bool readable;
        };
        // Judged with readable and not by looking a path up in the list, because the walk may deny
        // a whole folder or a single file: .config/git/ignore and .config/git/credentials share a
        // folder and must come out differently.
        for (auto const& [path, expected] : std::initializer_list<Case> {
                 { ".pgpass", false },
                 { ".s3cfg", false },
                 { ".boto", false },
                 { ".my.cnf", false },
                 { ".Xauthority", false },
                 { ".bash_history", false },
                 { ".zsh_history", false },
                 { ".config/containers/auth.json", false },
                 { ".config/sops/age/keys.txt", false },
                 { ".oci/config", false },
                 { ".config/doctl/config.yaml", false },
                 { ".netlify/config.json", false },
                 { ".config/configstore/firebase-tools.json", false },
                 { ".wrangler/config/default.toml", false },
                 { ".local/share/fish/fish_history", false },
                 { ".local/state/app/log", false },
                 { ".newtool/credentials", false },
                 { ".bashrc", false },
                 { ".config/git/credentials", false },
                 { ".cargo/credentials.toml", false },
                 { ".m2/settings.xml", false },
                 { ".dotfiles/secret", false },
                 { ".cache/huggingface/token", false },
                 // What builds need.
                 { ".dotfiles/gitconfig", true },
                 { ".config/git/ignore", true },
                 { ".cache/pip/x", true },
                 { ".npm/_cacache/x", true },
                 { ".cargo/bin/cargo", true },
                 { ".cargo/config.toml", true },
                 { ".rustup/settings.toml", true },
                 { ".local/bin/tool", true },
                 { ".config/pip/pip.conf", true },
                 { ".m2/repository/x.jar", true },
                 { "projects/app/main.c", true },
                 // A folder the command works in, though it lies in a closed one.
                 { ".work/app/main.c", true },
                 // The settings: an allowed read opens, a denied read closes again, and
                 // no allowed read opens the credential list.
                 { ".mytool/state", true },
                 { ".config/newtool/token", false },
                 { ".ssh", false },
             })
            EXPECT_EQ(readable(denied, home / path), expected) << path;
        // What is denied is named, not its neighbours: a folder on the way to an open
        // path is closed entry by entry.
        for (auto const* open_way : { ".config", ".dotfiles", ".cargo", ".m2", ".work" })
            EXPECT_FALSE(holds(denied, home / open_way)) << open_way;

        // A workspace that is the home itself opens none of its closed folders.
        denied = denied_read_paths(SandboxSettings {}, home, { home });
        // The settings are empty this time, so nothing but the home given as a workspace could
        // open these files. Were it treated like .work/app above, .pgpass and the rest of the
        // closed entries would become readable. The link made earlier still opens
        // .dotfiles/gitconfig.
        for (auto const& [path, expected] : std::initializer_list<Case> {
                 { ".pgpass", false },
                 { ".newtool/credentials", false },
                 { ".config/newtool/token", false },
                 { ".local/state/app/log", false },
                 { ".dotfiles/gitconfig", true },
                 { ".config/git/ignore", true },
                 { "projects/app/main.c", true },
             })
            EXPECT_EQ(readable(denied, home / path), expected) << "workspace as home: " << path;
    }

    // Where the XDG variables move the configuration folder, what builds read there moves
    // with it, and the rest of it is closed as ~/.config is.
    TEST(SandboxPolicy, AMovedConfigurationFolderIsClosedAndOpenedAsTheHomesOwn)
    {
        TestHome test;
        test_support::TempDir moved { "sandbox-policy-config" };
        // Must come after TestHome, which sets the same variable to its own .config; declared
        // earlier, it would be overwritten and the moved folder never looked at.
        test_support::ScopedEnv config { "XDG_CONFIG_HOME", moved.path.string() };
        moved.write_file("git/config", "[user]\n");
        moved.write_file("newtool/token", "x\n");
        auto denied = denied_read_paths(SandboxSettings {}, test.home);
        // The folder lies outside the home, so being below the home cannot be what closes the
        // token. The git configuration beside it shows that the folder is not denied as a whole.
        EXPECT_TRUE(readable(denied, moved.path / "git/config"));
        EXPECT_FALSE(readable(denied, moved.path / "newtool/token"));
    }

    // The settings of the agent's configuration folder: each list read as given, a member
    // of another type keeping its default.
    TEST(SandboxPolicy, TheSettingsAreReadFromTheCommandSandboxObject)
    {
        test_support::TempDir folder { "sandbox-settings" };
        // Set before the settings are read, so that they come from the test's own folder.
        test_support::ScopedEnv config { "TAVO_CONFIG_DIR", folder.path.string() };
        folder.write_file("settings.json",
            R"({"commandSandbox": {"allowedReads": ["~/.mytool", 3], "deniedReads": ["~/notes"],)"
            R"( "toolCaches": "~/.cache", "loopbackServers": false}})");
        auto settings = read_sandbox_settings();
        // The number 3 in the list is skipped and the text beside it kept; one wrong entry does
        // not throw the list away.
        EXPECT_EQ(settings.allowed_reads, std::vector<std::string> { "~/.mytool" });
        EXPECT_EQ(settings.denied_reads, std::vector<std::string> { "~/notes" });
        // A single text where a list is expected is not taken as a list of one: the default caches
        // remain. Their count is compared, not their names.
        EXPECT_EQ(settings.tool_caches.size(), default_tool_caches().size());
        EXPECT_FALSE(settings.loopback_servers);
        // The object does not mention this member, so its default shows: asking stays on unless it
        // is turned off.
        EXPECT_TRUE(settings.ask_every_command);
    }

    // The writable caches never take in an entry that a later run executes: a cache
    // holding one is granted entry by entry around it, and the entry is granted even
    // where it is yet to be made.
    TEST(SandboxPolicy, NoCacheEntryThatALaterRunExecutesIsWritable)
    {
        TestHome test;
        auto const& home = test.home;
        test.make({ ".gradle/caches/modules-2/x.jar", ".gradle/wrapper/dists/x", ".gradle/init.gradle",
            ".gradle/gradle.properties", ".cache/pre-commit/repo/hook", ".cache/pip/wheels/x", ".npm/_cacache/x",
            ".npm/_npx/1/bin", ".cargo/registry/index/x", ".cargo/registry/src/crate/build.rs",
            ".cargo/registry/cache/x.crate", "go/pkg/mod/example.com/m@v1/m.go", "go/pkg/sumdb/x",
            ".m2/repository/x.jar", ".m2/settings.xml", "mycache/x" });
        SandboxSettings settings;
        // The default names are relative to the home and get the tilde form that settings use. The
        // extra mycache below holds no entry to refuse, so it should be granted.
        for (auto cache : default_tool_caches())
            settings.tool_caches.push_back("~/" + std::string(cache));
        settings.tool_caches.push_back("~/mycache");
        auto caches = tool_cache_paths(settings, home);
        // A path counts as writable if it is a granted cache or lies below one. Seen from a
        // granted .npm/_cacache, the file x in it is "x", which passes, while .npm/_npx/1/bin is
        // "../_npx/1/bin", whose first part leads out. An empty result means that the two have no
        // relative path.
        auto writable = [&](std::filesystem::path const& path) {
            return std::any_of(caches.begin(), caches.end(), [&](auto const& cache) {
                auto relative = path.lexically_relative(cache);
                return !relative.empty() && *relative.begin() != "..";
            });
        };
        struct Case {
            char const* path;
            bool writable;
        };
        // Some refused entries, such as .gradle/init.d and .m2/extensions.xml, are not among the
        // files made above. They must be refused all the same, or a command could create them for
        // a later run to execute.
        for (auto const& [path, expected] : std::initializer_list<Case> {
                 { ".gradle/init.d/x.gradle", false },
                 { ".gradle/init.gradle", false },
                 { ".gradle/init.gradle.kts", false },
                 { ".gradle/gradle.properties", false },
                 { ".cache/pre-commit/repo/hook", false },
                 { ".npm/_npx/1/bin", false },
                 { ".cargo/registry/src/crate/build.rs", false },
                 { ".cargo/registry/cache/x.crate", false },
                 { "go/pkg/mod/example.com/m@v1/m.go", false },
                 { ".m2/settings.xml", false },
                 { ".m2/extensions.xml", false },
                 { ".gradle/caches/modules-2/x.jar", true },
                 { ".gradle/wrapper/dists/x", true },
                 { ".cache/pip/wheels/x", true },
                 { ".npm/_cacache/x", true },
                 { ".cargo/registry/index/x", true },
                 { "go/pkg/sumdb/x", true },
                 { ".m2/repository/x.jar", true },
                 { "mycache/x", true },
             })
            EXPECT_EQ(writable(home / path), expected) << path;
        // Around a refused entry, the folder itself takes no new entry.
        for (auto const* folder : { ".gradle", ".cache", ".npm", ".cargo/registry", "go/pkg", ".m2" })
            EXPECT_FALSE(holds(caches, home / folder)) << folder;
    }

    // The kept lines are joined by line breaks with none after the last, and output without a
    // refusal gives empty text.
    TEST(SandboxPolicy, OnlyLinesThatReadLikeARefusalAreKept)
    {
        EXPECT_EQ(refusal_lines("building\ncp: cannot create regular file '/etc/x': Permission denied\ndone\n"),
            "cp: cannot create regular file '/etc/x': Permission denied");
        EXPECT_EQ(refusal_lines("all fine\n"), "");
        std::string many;
        for (int line = 0; line < 20; ++line)
            many += "Operation not permitted\n";
        auto kept = refusal_lines(many);
        // Four line breaks separate five lines, so of the 20 refusals five are kept: a command
        // that fails over and over cannot flood the result.
        EXPECT_EQ(std::count(kept.begin(), kept.end(), '\n'), 4);
    }

    TEST(SandboxPolicy, OnlyATrueMemberAsksToRunOutside)
    {
        // Just the JSON value true counts. The text "true" and the number 1 do not, and an array,
        // which has no members, must give false instead of an error.
        EXPECT_TRUE(asks_outside_sandbox(Json { { "command", "x" }, { "outside_sandbox", true } }));
        for (auto const& arguments : { Json { { "outside_sandbox", "true" } }, Json { { "outside_sandbox", 1 } },
                 Json { { "outside_sandbox", false } }, Json::object(), Json::array() })
            EXPECT_FALSE(asks_outside_sandbox(arguments)) << arguments.dump();
    }

} // namespace
} // namespace zephrin::agent::sandbox
