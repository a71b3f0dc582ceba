#include "agent/safety/command_forms.h"
#include "agent/safety/tree_reads.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

using namespace zephrin::agent;
using zephrin::test_support::TempDir;

namespace {

std::optional<TreeRead> read_of(std::string const& line) { return tree_read_of(command_forms(line).at(0)); }

std::vector<std::string> root_paths(TreeRead const& read)
{
    std::vector<std::string> paths;
    for (auto const& root : read.roots)
        paths.push_back(root.base.empty() ? root.path : root.base + ":" + root.path);
    return paths;
}

bool is_env(std::string const&, std::string_view name) { return name == ".env"; }

} // namespace

TEST(TreeReads, the_folders_a_command_reads_whole_are_read_from_its_options)
{
    struct Case {
        std::string line;
        std::optional<std::vector<std::string>> roots;
        TreeLinks links = TreeLinks::Skip;
    };
    Case const cases[] = {
        { "grep TOKEN src", std::nullopt },
        { "grep -r TOKEN src lib", std::vector<std::string> { "src", "lib" } },
        { "grep -R TOKEN", std::vector<std::string> { "." }, TreeLinks::Follow },
        { "grep -d recurse -e TOKEN src", std::vector<std::string> { "src" } },
        { "rg TOKEN", std::vector<std::string> { "." } },
        { "rg --files", std::nullopt },
        { "tar czf out.tgz src", std::vector<std::string> { "src" } },
        { "tar -C sub -cf out.tar .", std::vector<std::string> { "sub:." } },
        { "tar -xf in.tar", std::nullopt },
        { "cp -r a b dest", std::vector<std::string> { "a", "b" } },
        { "cp -rL -t dest a", std::vector<std::string> { "a" }, TreeLinks::Follow },
        { "cp a dest", std::nullopt },
        { "rsync -a host:x src dest", std::vector<std::string> { "src" } },
        { "zip -r out.zip src", std::vector<std::string> { "src" }, TreeLinks::Follow },
        { "zip -ry out.zip src", std::vector<std::string> { "src" } },
        { "git grep --no-index TOKEN lib", std::vector<std::string> { "lib" } },
        { "git grep TOKEN", std::nullopt },
        { "find src -exec cat {} +", std::vector<std::string> { "src" }, TreeLinks::ReadTarget },
        { "find -L src -exec head {} +", std::vector<std::string> { "src" }, TreeLinks::Follow },
        { "find src -exec sha256sum {} +", std::nullopt },
        // An option it does not know takes no value: the next word is read as a folder.
        { "grep -r --frobnicate TOKEN src", std::vector<std::string> { "src" } },
        { "frobnicate -r src", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.line);
        auto read = read_of(c.line);
        ASSERT_EQ(read.has_value(), c.roots.has_value());
        if (!read)
            continue;
        EXPECT_EQ(root_paths(*read), *c.roots);
        EXPECT_EQ(read->links, c.links);
    }
}

TEST(TreeReads, a_walk_finds_what_its_links_allow_and_says_when_it_stopped_short)
{
    TempDir outside { "zephrin-tree-outside" };
    outside.write_file("secret/.env", "TOKEN=x\n");
    TempDir folder { "zephrin-tree" };
    folder.write_file("a/b/notes.txt", "notes\n");
    std::filesystem::create_directory_symlink(outside.path / "secret", folder.path / "a" / "linked");
    std::filesystem::create_symlink(outside.path / "secret" / ".env", folder.path / "a" / "settings");
    // A loop of links ends.
    std::filesystem::create_directory_symlink(folder.path, folder.path / "a" / "b" / "up");
    std::string const root = folder.path.string();

    TreeBudget budget;
    EXPECT_FALSE(find_in_tree(root, TreeLinks::Skip, budget, is_env).found);
    // The file a link points to is read, though no linked folder is entered.
    auto target = find_in_tree(root, TreeLinks::ReadTarget, budget, is_env);
    ASSERT_TRUE(target.found);
    EXPECT_EQ(*target.found, root + "/a/settings");
    std::filesystem::remove(folder.path / "a" / "settings");
    EXPECT_FALSE(find_in_tree(root, TreeLinks::ReadTarget, budget, is_env).found);
    auto followed = find_in_tree(root, TreeLinks::Follow, budget, is_env);
    ASSERT_TRUE(followed.found);
    EXPECT_TRUE(followed.complete);

    // Out of entries before the end: what was not seen may hold anything.
    TreeBudget small { 2 };
    auto cut = find_in_tree(root, TreeLinks::Follow, small, is_env);
    EXPECT_FALSE(cut.found);
    EXPECT_FALSE(cut.complete);
}

TEST(TreeReads, a_walk_deeper_than_its_bound_is_incomplete)
{
    TempDir folder { "zephrin-tree-deep" };
    std::filesystem::path deep = folder.path;
    for (int i = 0; i < 40; ++i)
        deep /= "d";
    std::filesystem::create_directories(deep);
    TreeBudget budget;
    auto walked = find_in_tree(folder.path.string(), TreeLinks::Skip, budget, is_env);
    EXPECT_FALSE(walked.found);
    EXPECT_FALSE(walked.complete);
}
