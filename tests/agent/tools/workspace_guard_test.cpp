/*
 * Checks which paths the workspace guard lets through and the exact text it answers with. Before a
 * test runs, the fixture lays out a workspace with one source file and a folder beside it with one
 * file. The tests then add links, credential names or missing files and mostly ask
 * workspace_resolve_path for a verdict. An accepted path comes back absolute and spelled under the
 * root as the caller gave it, even where a link leads elsewhere inside, while a refusal quotes the
 * path as typed. The last tests call the containment, spelling and folder checks directly.
 */
#include "agent/tools/workspace_guard.h"

#include "file_tool_fixture.h"
#include "support/scoped_env.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

using namespace zephrin;
using namespace zephrin::agent;
using zephrin::test_support::ScopedEnv;
namespace fs = std::filesystem;

namespace {

// The workspace holds src/main.cpp, the folder beside it secret.txt.
class WorkspaceGuard : public FileToolTest {
protected:
    void SetUp() override
    {
        // The base fixture has to be set up first, because the two writes below go into its
        // folders.
        FileToolTest::SetUp();
        write(ws() / "src/main.cpp");
        write(outside() / "secret.txt");
    }

    using FileToolTest::write;
    // Declaring this overload hides the inherited write, so the using declaration above is what
    // lets the two-argument call in the body be found.
    static void write(fs::path const& file) { write(file, "x\n"); }
    // Uses the workspace as both working directory and root, and folds the two outcomes into one
    // string. The "ok " prefix keeps a returned path from being mistaken for an error text, so a
    // single comparison checks both the verdict and its wording.
    std::string resolve(std::string_view path, WorkspacePathOptions const& options = {}) const
    {
        auto result = workspace_resolve_path(path, ws().string(), ws().string(), options);
        return result ? "ok " + *result : result.error().message;
    }
    // No default path, and a file that does not exist yet is acceptable, as it must be for a tool
    // that creates files.
    static WorkspacePathOptions for_write() { return { std::nullopt, AllowMissing::Yes }; }
};

} // namespace

TEST_F(WorkspaceGuard, paths_outside_the_workspace_by_their_text_are_refused_with_the_path_as_written)
{
    std::string root = ws().string();
    struct Case {
        std::string path;
        std::string expected;
    };
    // Surrounding blanks are trimmed before the path is quoted, but ".." is left as typed: the
    // second case loses its spaces and tab and keeps its dots. A lone UTF-8 byte order mark counts
    // as blank. The NUL case passes its length, 12 + 1 + 8 = 21, because a plain literal would end
    // at the NUL and turn into the acceptable src/main.cpp.
    Case const cases[] = {
        { "../secret.txt", "path is outside the selected workspace: ../secret.txt" },
        { "  src/../../outside/secret.txt\t", "path is outside the selected workspace: src/../../outside/secret.txt" },
        { "/etc/passwd", "path is outside the selected workspace: /etc/passwd" },
        // A sibling whose name extends the root's is outside: components, not prefixes.
        { root + "2/a.txt", "path is outside the selected workspace: " + root + "2/a.txt" },
        // Linux paths are case-sensitive, so another case names another folder.
        { (top() / "WS/src/main.cpp").string(),
            "path is outside the selected workspace: " + (top() / "WS/src/main.cpp").string() },
        { " \t\n", "path must not be empty." },
        { "\xEF\xBB\xBF", "path must not be empty." },
        { std::string("src/main.cpp\0/../../x", 21), "path must not contain a NUL character." },
        { "src/main.cpp", "ok " + root + "/src/main.cpp" },
        { root + "/src/./main.cpp", "ok " + root + "/src/main.cpp" },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.path);
        EXPECT_EQ(resolve(test.path), test.expected);
    }
}

TEST_F(WorkspaceGuard, a_blank_path_means_the_default_when_the_caller_has_one)
{
    EXPECT_EQ(resolve("  ", { ".", AllowMissing::No }), "ok " + ws().string());
    // The default is taken from the working directory and not from the root: "." with src as the
    // working directory gives the src folder.
    auto from_sub = workspace_resolve_path("", (ws() / "src").string(), ws().string(), { ".", AllowMissing::No });
    ASSERT_TRUE(from_sub);
    EXPECT_EQ(*from_sub, (ws() / "src").string());
    // An empty default is no default, so the blank path is refused as usual.
    EXPECT_EQ(resolve("", { "", AllowMissing::No }), "path must not be empty.");
}

TEST_F(WorkspaceGuard, credential_and_key_files_are_refused_whatever_their_case)
{
    struct Case {
        char const* path;
        bool blocked;
    };
    // Names are compared whole and without regard to case, which is why id_rsa is blocked but
    // id_rsa_backup is not, and .env.local is blocked but .envrc is not. Folder rules look at the
    // components of the path: .ssh blocks itself, with or without a trailing slash, and what lies
    // below it. The gcloud rule needs .config directly before gcloud, so neither gcloud alone nor
    // the reverse order matches.
    Case const cases[] = {
        { ".env", true },
        { "config/.ENV", true },
        { ".env.local", true },
        { ".env.example", false },
        { ".ENV.Sample", false },
        { ".envrc", false },
        { "id_ed25519.pub", true },
        { "id_rsa", true },
        { "id_rsa_backup", false },
        { "id_ecdsa.pub.bak", false },
        { "server.PEM", true },
        { "store.keystore", true },
        { "cert.p12", true },
        { "deploy/credentials", true },
        { "credentials.json", true },
        { ".npmrc", true },
        { "/home/u/.ssh", true },
        { "/home/u/.ssh/", true },
        { "/home/u/.ssh/known_hosts", true },
        { "/home/u/.gnupg/pubring.kbx", true },
        { "x/.config/gcloud/y.json", true },
        { "x/gcloud/y.json", false },
        { "x/gcloud/.config/y.json", false },
        // The allowed sample names end the test before the folder rules.
        { "keys/.ssh/.env.example", false },
        { "src/main.cpp", false },
        { "", false },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.path);
        EXPECT_EQ(is_credential_path(test.path), test.blocked);
    }
    // The case-insensitive match has to hold in the full resolution too, and the message keeps the
    // capitals as typed.
    EXPECT_EQ(resolve("config/.ENV", for_write()), "access to credential or private-key files is blocked: config/.ENV");
    // This test never creates the key file, yet the answer is the credential refusal and not
    // ENOENT: the name is judged before the file is looked up.
    EXPECT_EQ(resolve("id_ed25519.pub"), "access to credential or private-key files is blocked: id_ed25519.pub");
}

TEST_F(WorkspaceGuard, a_workspace_inside_a_credential_folder_blocks_every_path)
{
    // The blocked component sits in the root itself. "readme.txt" is harmless as typed, so the
    // refusal shows that the credential rule is applied to the full path and not just to the part
    // below the root.
    fs::path root = top() / ".aws" / "project";
    fs::create_directories(root);
    write(root / "readme.txt");
    auto result = workspace_resolve_path("readme.txt", root.string(), root.string(), {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "access to credential or private-key files is blocked: readme.txt");
}

TEST_F(WorkspaceGuard, a_link_that_leaves_the_workspace_is_refused_for_reading_and_for_writing_below_it)
{
    fs::create_directory_symlink("/etc", ws() / "etc");
    fs::create_symlink(outside() / "secret.txt", ws() / "secret-link.txt");
    std::string const escapes = "path escapes the selected workspace through a symlink: ";
    EXPECT_EQ(resolve("etc/hostname"), escapes + "etc/hostname");
    EXPECT_EQ(resolve("etc"), escapes + "etc");
    // Neither new-dir nor new.txt is expected to exist, so the verdict comes from the nearest part
    // that does, the link etc. Allowing missing files must not turn off the check on the folders
    // above them.
    EXPECT_EQ(resolve("etc/new-dir/new.txt", for_write()), escapes + "etc/new-dir/new.txt");
    EXPECT_EQ(resolve("secret-link.txt"), escapes + "secret-link.txt");
    EXPECT_EQ(resolve("secret-link.txt", for_write()), escapes + "secret-link.txt");
}

TEST_F(WorkspaceGuard, a_dangling_link_is_judged_by_the_file_a_write_through_it_would_create)
{
    // Each link lies inside the workspace and names a file that does not exist yet.
    fs::create_symlink(outside() / "planted.txt", ws() / "absolute.txt");
    fs::create_symlink("../outside/planted.txt", ws() / "relative.txt");
    // Two hops: chain.txt names absolute.txt, which lies inside, and only the second link leads
    // out. Stopping after one hop would accept it.
    fs::create_symlink("absolute.txt", ws() / "chain.txt");
    fs::create_symlink(outside() / "missing-dir", ws() / "dir-link");
    // The two links name each other, so following them never reaches a file. The guard must give
    // up and refuse, and it does so with the same text as for an escape.
    fs::create_symlink("loop-b", ws() / "loop-a");
    fs::create_symlink("loop-a", ws() / "loop-b");
    fs::create_symlink("src/new.txt", ws() / "inside.txt");
    fs::create_directory_symlink(outside(), ws() / "src" / "out");
    fs::create_symlink("src/out/../elsewhere.txt", ws() / "through-dir.txt");
    std::string const escapes = "path escapes the selected workspace through a symlink: ";
    for (char const* path : { "absolute.txt", "relative.txt", "chain.txt", "dir-link/a/b.txt", "loop-a" }) {
        SCOPED_TRACE(path);
        EXPECT_EQ(resolve(path, for_write()), escapes + path);
    }
    // ".." in a link's target is taken after the link before it, as the kernel takes it:
    // src/out/.. is the folder above the workspace, not src.
    EXPECT_EQ(resolve("through-dir.txt", for_write()), escapes + "through-dir.txt");
    // The answer is the path of the link, not src/new.txt, which it names.
    EXPECT_EQ(resolve("inside.txt", for_write()), "ok " + (ws() / "inside.txt").string());
    // Judging a path must not create anything, even where missing files are allowed.
    EXPECT_FALSE(fs::exists(outside() / "planted.txt"));
}

TEST_F(WorkspaceGuard, a_new_file_is_checked_at_its_nearest_existing_folder)
{
    // Neither a nor a/b exists, so the workspace folder itself is the nearest one to check. In the
    // next case it is src.
    EXPECT_EQ(resolve("a/b/c.txt", for_write()), "ok " + (ws() / "a/b/c.txt").string());
    EXPECT_EQ(resolve("src/new.txt", for_write()), "ok " + (ws() / "src/new.txt").string());
}

TEST_F(WorkspaceGuard, a_missing_file_for_reading_fails_with_the_realpath_text_of_the_resolved_path)
{
    // Unlike the refusals, which quote the path as typed, this message carries the absolute path.
    EXPECT_EQ(resolve("missing.txt"),
        "ENOENT: no such file or directory, realpath '" + (ws() / "missing.txt").string() + "'");
}

TEST_F(WorkspaceGuard, a_link_to_a_credential_file_is_refused_where_it_leads)
{
    write(ws() / ".env");
    fs::create_directories(ws() / "vault" / ".ssh");
    write(ws() / "vault" / ".ssh" / "id");
    fs::create_symlink(".env", ws() / "settings.conf");
    fs::create_symlink("settings.conf", ws() / "chain.conf");
    fs::create_directory_symlink("vault/.ssh", ws() / "keyring");
    // The target is never created here, so the refusal can rest only on the name the link holds.
    fs::create_symlink(".env.production", ws() / "future.conf");
    std::string const blocked = "access to credential or private-key files is blocked: ";
    for (char const* path : { "settings.conf", "chain.conf", "keyring/id", "keyring/new-key" }) {
        SCOPED_TRACE(path);
        EXPECT_EQ(resolve(path, for_write()), blocked + path);
        // The key does not exist, so the read check is left to the three paths that do.
        if (std::string_view(path) != "keyring/new-key") {
            EXPECT_EQ(resolve(path), blocked + path);
        }
    }
    // A write through a dangling link creates the file it names.
    EXPECT_EQ(resolve("future.conf", for_write()), blocked + "future.conf");
}

TEST_F(WorkspaceGuard, a_link_that_stays_inside_resolves_to_its_lexical_path)
{
    fs::create_directory_symlink("src", ws() / "code");
    // The link is followed for the check only. The caller gets code/main.cpp back and not
    // src/main.cpp.
    EXPECT_EQ(resolve("code/main.cpp"), "ok " + (ws() / "code/main.cpp").string());
    // A root reached through a link is judged where it really is.
    fs::create_directory_symlink(ws(), top() / "ws-link");
    std::string root = (top() / "ws-link").string();
    auto result = workspace_resolve_path("src/main.cpp", root, root, {});
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, root + "/src/main.cpp");
}

// A shell in a workspace opened through a link reports the real folder: paths taken
// against it are the workspace's own, written as the root is.
TEST_F(WorkspaceGuard, a_root_opened_through_a_link_takes_its_real_folder_for_itself)
{
    fs::create_directory_symlink(ws(), top() / "ws-link");
    std::string const root = (top() / "ws-link").string();
    // Canonical, because the folder holding the workspace may itself be reached through a link,
    // and the real spelling must have none left.
    std::string const real = fs::canonical(ws()).string();
    struct Case {
        std::string path;
        std::string cwd;
        std::string result;
    };
    // The working directory and the root may be spelled differently, and the result uses the
    // root's spelling. "main.cpp" in real/src becomes real/src/main.cpp and comes back as
    // root/src/main.cpp. The last case climbs out of the real folder and re-enters through the
    // link, which already is the root's spelling.
    std::vector<Case> const cases = {
        { "src/main.cpp", real, "ok " + root + "/src/main.cpp" },
        { real + "/src/main.cpp", root, "ok " + root + "/src/main.cpp" },
        { "main.cpp", real + "/src", "ok " + root + "/src/main.cpp" },
        { "../outside/secret.txt", real, "path is outside the selected workspace: ../outside/secret.txt" },
        { "../ws-link/src/main.cpp", real, "ok " + root + "/src/main.cpp" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path + " in " + c.cwd);
        auto result = workspace_resolve_path(c.path, c.cwd, root, {});
        EXPECT_EQ(result ? "ok " + *result : result.error().message, c.result);
    }
    // workspace_spelling rewrites a path under the real folder to start with the root, leaves one
    // already written that way alone, and gives nullopt for a path outside.
    EXPECT_EQ(workspace_spelling(root, real + "/src"), root + "/src");
    EXPECT_EQ(workspace_spelling(root, real), root);
    EXPECT_EQ(workspace_spelling(root, root + "/src"), root + "/src");
    EXPECT_EQ(workspace_spelling(root, outside().string()), std::nullopt);
    // The text begins with the real folder, but the ".." after it leads out, so matching the start
    // alone would be wrong.
    EXPECT_EQ(workspace_spelling(root, real + "/../outside"), std::nullopt);
}

TEST_F(WorkspaceGuard, containment_compares_components_and_follows_links_when_both_exist)
{
    // path_within is given made-up folders, so the answers come from the text. "/work/repo/a/../b"
    // folds to /work/repo/b and stays inside. The root "/" is an edge case, as its only separator
    // is also its whole name.
    EXPECT_TRUE(path_within("/work/repo", "/work/repo"));
    EXPECT_TRUE(path_within("/work/repo", "/work/repo/a/../b"));
    EXPECT_FALSE(path_within("/work/repo", "/work/repo2"));
    EXPECT_FALSE(path_within("/work/repo", "/work/Repo/a"));
    EXPECT_FALSE(path_within("/work/repo", "/work"));
    EXPECT_TRUE(path_within("/", "/anything"));

    // By its text ws/out is inside the workspace. Both paths exist, so the link is followed and
    // the answer becomes no.
    fs::create_directory_symlink(outside(), ws() / "out");
    EXPECT_FALSE(workspace_contains(ws().string(), (ws() / "out").string()));
    EXPECT_TRUE(workspace_contains(ws().string(), (ws() / "src").string()));
    // A path that does not exist is judged by its text.
    EXPECT_TRUE(workspace_contains(ws().string(), (ws() / "gone").string()));
    EXPECT_FALSE(workspace_contains(ws().string(), (top() / "gone").string()));
    // The explicit length keeps the NUL in the string. Without it the path would end at /src, an
    // existing folder inside, and the answer would be yes.
    EXPECT_FALSE(workspace_contains(ws().string(), ws().string() + std::string("/src\0x", 7)));
}

TEST_F(WorkspaceGuard, the_folder_check_wants_an_existing_folder_and_inside_a_sandbox_one_below_home)
{
    // With FLATPAK_ID given as nullopt the home rule does not apply, so even "/" is not reported
    // as outside home.
    ScopedEnv no_sandbox("FLATPAK_ID", std::nullopt);
    EXPECT_TRUE(workspace_folder_check(ws().string()));
    EXPECT_FALSE(workspace_outside_sandbox_home("/"));
    std::string missing = (ws() / "gone").string();
    auto gone = workspace_folder_check(missing);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message, "folder not found: " + missing);
    std::string file = (ws() / "src/main.cpp").string();
    // A regular file gets the same answer as a missing folder.
    EXPECT_EQ(workspace_folder_check(file).error().message, "folder not found: " + file);

    // From here on FLATPAK_ID has a value and HOME is the workspace. src lies below it and passes,
    // while the neighbouring folder is refused although it exists.
    ScopedEnv sandbox("FLATPAK_ID", "org.example.App");
    ScopedEnv home("HOME", ws().string());
    EXPECT_FALSE(workspace_outside_sandbox_home((ws() / "src").string()));
    EXPECT_TRUE(workspace_outside_sandbox_home(outside().string()));
    EXPECT_EQ(workspace_folder_check(outside().string()).error().message, "folder outside home: " + outside().string());
}
