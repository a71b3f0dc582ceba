#include "agent/safety/command_forms.h"
#include "agent/safety/data_loss.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

using namespace zephrin::agent;
using zephrin::test_support::TempDir;

namespace {

bool loses(std::string const& line, std::string const& cwd = "/proj") { return loses_data(command_forms(line), cwd); }

} // namespace

TEST(DataLoss, each_deleting_program_loses_data_as_it_deletes)
{
    struct Case {
        std::string line;
        bool loses;
    };
    Case const cases[] = {
        // rm only recursively or by a whole folder's pattern.
        { "rm notes.txt", false },
        { "rm -f a b", false },
        { "rm -r build", true },
        { "rm build/*", true },
        // rmdir removes empty folders, which hold nothing.
        { "rmdir empty", false },
        { "rmdir -p a/b/c", false },
        // The others destroy whatever they are given.
        { "unlink notes.txt", true },
        { "shred notes.txt", true },
        { "srm notes.txt", true },
        { "wipe notes.txt", true },
        // Run by find, any of them deletes the tree find walks.
        { "find . -delete", true },
        { "find . -name '*.o' -exec rmdir {} \\;", true },
        { "find . -exec wipe {} +", true },
        // The programs that delete only with some options.
        { "rsync -a --delete src/ dst/", true },
        { "rsync -a src/ dst/", false },
        { "tar -cf out.tar --remove-files src", true },
        { "zip -m out.zip a", true },
        { "7z a out.7z src -sdel", true },
        { "7z a out.7z src", false },
        { "git checkout -- .", true },
        { "git restore --staged a", false },
        { "git config --global core.pager less", true },
        { "git config --global --get core.pager", false },
        { "git config core.pager less", false },
        // A program the table does not name loses nothing, whatever its words say.
        { "echo rm -rf /", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(loses(c.line), c.loses);
    }
}

TEST(DataLoss, a_move_loses_data_when_it_takes_something_out_of_the_working_folder)
{
    TempDir outside { "zephrin-data-loss-outside" };
    TempDir folder { "zephrin-data-loss" };
    folder.write_file("src/a.txt", "a");
    std::filesystem::create_directory(folder.path / "kept");
    std::filesystem::create_directory_symlink(outside.path, folder.path / "away");
    std::string const cwd = folder.path.string();
    struct Case {
        std::string line;
        bool loses;
    };
    Case const cases[] = {
        { "mv src kept/", false },
        { "mv src ..", true },
        { "mv src " + outside.path.string(), true },
        { "mv -t " + outside.path.string() + " src", true },
        { "mv --target-directory=kept src", false },
        // A link in the folder that leads out of it is outside.
        { "mv src away/", true },
        // Moving the link itself keeps what it names where it is.
        { "mv away kept/", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(loses(c.line, cwd), c.loses);
    }
}
