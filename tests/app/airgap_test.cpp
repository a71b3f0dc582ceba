#include "app/airgap.h"
#include "core/process_flags/process_flags.h"
#include "support/file_text.h"
#include "support/no_new_descriptors.h"
#include "support/temp_dir.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>

using namespace zephrin;

namespace {

using TempFolder = test_support::TempDir;

} // namespace

TEST(AirgapFlag, contents_turn_it_on_only_for_a_trimmed_1)
{
    struct Case {
        std::string contents;
        bool on;
    };
    Case const cases[] = {
        { "1", true }, { " 1\n", true }, { "\t1\r\n", true },
        { "\xC2\xA0"
          "1\xE2\x80\x83",
            true }, // no-break space and em space are white space
        { "true", false }, { "on", false }, { "11", false }, { "", false }, { "0", false }, { "1 1", false },
        { "1\xFF", false }, // not UTF-8
    };
    for (auto const& [contents, on] : cases)
        EXPECT_EQ(app::airgap_contents_enable(contents), on) << contents;
}

TEST(AirgapFlag, loading_without_a_file_leaves_it_off_and_creates_nothing)
{
    TempFolder temp;
    airgap_enabled() = true;
    auto folder = temp.path / "missing";
    app::load_airgap_flag_from(folder);
    EXPECT_FALSE(airgap_enabled());
    EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST(AirgapFlag, loading_reads_the_file)
{
    TempFolder temp;
    std::ofstream(temp.path / "airgap-mode") << " 1\n";
    app::load_airgap_flag_from(temp.path);
    EXPECT_TRUE(airgap_enabled());
    std::ofstream(temp.path / "airgap-mode") << "true";
    app::load_airgap_flag_from(temp.path);
    EXPECT_FALSE(airgap_enabled());
}

TEST(AirgapFlag, persisting_writes_exactly_one_character_and_makes_the_folder)
{
    TempFolder temp;
    auto folder = temp.path / "a" / "b";
    ASSERT_TRUE(app::persist_airgap_flag_to(folder, true));
    EXPECT_EQ(test_support::read_file_text(folder / "airgap-mode"), "1");
    EXPECT_TRUE(airgap_enabled());
    ASSERT_TRUE(app::persist_airgap_flag_to(folder, false));
    EXPECT_EQ(test_support::read_file_text(folder / "airgap-mode"), "0");
    EXPECT_FALSE(airgap_enabled());
    // Only the flag file is left behind: the write went through a temporary file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);
}

TEST(AirgapFlag, a_folder_that_cannot_be_made_fails_but_the_flag_still_changes)
{
    TempFolder temp;
    std::ofstream(temp.path / "blocker") << "a file";
    airgap_enabled() = false;
    auto result = app::persist_airgap_flag_to(temp.path / "blocker" / "config", true);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message.starts_with("Failed to create config dir: ")) << result.error().message;
    EXPECT_TRUE(airgap_enabled());
}

TEST(AirgapFlag, a_file_that_cannot_be_written_keeps_the_old_contents)
{
    TempFolder temp;
    ASSERT_TRUE(app::persist_airgap_flag_to(temp.path, true));
    // No descriptor left for the temporary file makes the write fail, for root too.
    auto result = [&] {
        test_support::NoNewDescriptors exhausted;
        return app::persist_airgap_flag_to(temp.path, false);
    }();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message.starts_with("Failed to persist air-gap flag: ")) << result.error().message;
    // A failed write never turns air-gap off for the next start.
    EXPECT_EQ(test_support::read_file_text(temp.path / "airgap-mode"), "1");
}
