#include "core/updater/installer.h"

#include "base/process.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>

namespace zephrin::updater {
namespace {

    namespace fs = std::filesystem;

    std::string read(fs::path const& path)
    {
        std::ifstream file(path, std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    void write(fs::path const& path, std::string_view text)
    {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }

    // A private folder with an installed program and the archive of its next version.
    class Installer : public testing::Test {
    protected:
        void SetUp() override
        {
            std::string pattern = (fs::temp_directory_path() / "zephrin-installer-test-XXXXXX").string();
            ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
            root = pattern;
            installed = root / "installed";
            temp = root / "tmp";
            fs::create_directories(temp);
            write(installed / "zephrin", "old program");
            write(installed / "resources" / "kept.txt", "kept");
            write(installed / "resources" / "data.txt", "old data");
        }
        void TearDown() override { fs::remove_all(root); }

        std::string archive_of(std::initializer_list<std::pair<char const*, char const*>> files)
        {
            auto source = root / "source";
            fs::remove_all(source);
            for (auto [name, text] : files)
                write(source / name, text);
            fs::permissions(source / "zephrin", fs::perms::owner_all);
            auto archive = root / "package.tar.gz";
            process::RunOptions options;
            options.spawn.program = "tar";
            options.spawn.arguments = { "-czf", archive.string(), "-C", source.string(), "." };
            auto output = MUST(process::run(options));
            EXPECT_TRUE(output.status.success()) << output.stderr_text;
            return read(archive);
        }

        fs::path root, installed, temp;
    };

    TEST_F(Installer, the_package_replaces_the_programs_files_and_its_folder_goes)
    {
        auto package = archive_of(
            { { "zephrin", "new program" }, { "resources/data.txt", "new data" }, { "resources/added.txt", "added" } });
        auto child = MUST(start_installer(package, { installed, temp, 0 }));
        EXPECT_TRUE(child.wait().success());

        EXPECT_EQ(read(installed / "zephrin"), "new program");
        EXPECT_EQ(read(installed / "resources" / "data.txt"), "new data");
        EXPECT_EQ(read(installed / "resources" / "added.txt"), "added");
        EXPECT_EQ(read(installed / "resources" / "kept.txt"), "kept");
        EXPECT_TRUE((fs::status(installed / "zephrin").permissions() & fs::perms::owner_exec) != fs::perms::none);
        // Neither the staging folder nor the package's private folder stays behind.
        EXPECT_TRUE(fs::is_empty(temp));
        for (auto const& entry : fs::directory_iterator(installed))
            EXPECT_FALSE(entry.path().filename().string().starts_with(".zephrin-update")) << entry.path();
    }

    TEST_F(Installer, refuses_data_that_is_not_an_archive_and_a_missing_folder_before_writing_anything)
    {
        auto not_archive = start_installer("PK\x03\x04 a zip file", { installed, temp, 0 });
        ASSERT_FALSE(not_archive);
        EXPECT_EQ(not_archive.error().message, "the update package is not a gzip-compressed tar archive");

        auto package = archive_of({ { "zephrin", "new program" } });
        auto missing = start_installer(package, { root / "nowhere", temp, 0 });
        ASSERT_FALSE(missing);
        auto relative = start_installer(package, { "installed", temp, 0 });
        ASSERT_FALSE(relative);
        EXPECT_TRUE(fs::is_empty(temp));
        EXPECT_EQ(read(installed / "zephrin"), "old program");
    }

} // namespace
} // namespace zephrin::updater
