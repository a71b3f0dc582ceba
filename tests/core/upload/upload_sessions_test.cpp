#include "core/upload/upload_sessions.h"

#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace zephrin;

TEST(UploadSessions, clearing_stops_every_task_deletes_marked_files_and_empties_the_registry)
{
    std::string pattern = (std::filesystem::temp_directory_path() / "uploads-XXXXXX").string();
    std::filesystem::path folder = ::mkdtemp(pattern.data());
    auto marked = folder / "copy.part";
    auto kept = folder / "user-file.txt";
    std::ofstream(marked) << "x";
    std::ofstream(kept) << "x";

    upload::UploadSessionRegistry registry;
    registry.add_session("one", { { marked, folder / "already-gone" }, true });
    registry.add_session("two", { { kept }, false });
    std::stop_source first;
    std::stop_source second;
    registry.add_task("t1", first);
    registry.add_task("t2", second);

    registry.clear();
    EXPECT_TRUE(first.stop_requested());
    EXPECT_TRUE(second.stop_requested());
    EXPECT_FALSE(std::filesystem::exists(marked));
    EXPECT_TRUE(std::filesystem::exists(kept));
    EXPECT_EQ(registry.session_count(), 0u);
    EXPECT_EQ(registry.task_count(), 0u);
    std::filesystem::remove_all(folder);
}
