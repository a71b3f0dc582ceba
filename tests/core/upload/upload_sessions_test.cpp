/*
 * Tests the registry that holds upload sessions and decides, round by round, what a session's task
 * does next. A task calls begin_round to get a batch or an order to stop, sends the batch, and
 * records the counts with update_progress; the next round starts from those counts. Pause, resume
 * and clear may come between these calls, and several tests fix the order to show that a session
 * keeps at most one task. The others cover the batch size setting, the JSON list and the deletion
 * of temporary files.
 */
#include "core/upload/upload_sessions.h"

#include "base/files/paths.h"
#include "support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace zephrin;
using namespace zephrin::upload;

namespace {

// Makes a session of five files whose paths need not exist, since the registry is tested without
// sending anything. Its client ids join the session id and the index, so a batch entry such as s-4
// tells which file it came from.
UploadSessionState session(
    std::string id, std::string created_at, records::UploadSessionStatus status = records::UploadSessionStatus::Running)
{
    UploadSessionState state;
    state.id = std::move(id);
    state.created_at = std::move(created_at);
    state.status = status;
    // The three lists belong together by index, so each pass adds one value to each.
    for (int i = 0; i < 5; ++i) {
        state.files.push_back("/nowhere/f" + std::to_string(i));
        state.relative_paths.push_back("f" + std::to_string(i));
        state.client_ids.push_back(state.id + "-" + std::to_string(i));
    }
    return state;
}

} // namespace

TEST(UploadSessions, the_batch_size_setting_takes_only_plain_positive_decimals)
{
    struct Case {
        std::optional<std::string_view> value;
        uint64_t size;
    };
    // Anything that is not a plain positive number gives the default of 2, including surrounding
    // spaces and a lone sign. A leading plus and leading zeros are allowed. The largest 64-bit
    // value is taken as it is, and one more overflows and falls back to 2.
    Case const cases[] = {
        { std::nullopt, 2 },
        { "0", 2 },
        { "-3", 2 },
        { " 7", 2 },
        { "7 ", 2 },
        { "7a", 2 },
        { "", 2 },
        { "+", 2 },
        { "18446744073709551616", 2 },
        { "+7", 7 },
        { "007", 7 },
        { "500", 500 },
        { "18446744073709551615", 18446744073709551615ull },
    };
    for (auto const& test : cases)
        EXPECT_EQ(parse_batch_size(test.value), test.size) << (test.value ? *test.value : "unset");

    ::setenv("UPLOAD_MAX_FILES_PER_BATCH", "+7", 1);
    // The setting follows the same rules as the parser. It is removed right after, because the
    // environment belongs to the whole process and would reach later tests.
    EXPECT_EQ(upload_batch_size_from_env(), 7u);
    ::unsetenv("UPLOAD_MAX_FILES_PER_BATCH");
    EXPECT_EQ(upload_batch_size_from_env(), 2u);
}

TEST(UploadSessions, sessions_are_listed_newest_first_in_their_json_form)
{
    UploadSessionRegistry registry;
    registry.insert(session("old", "2024-01-01T00:00:00+00:00"));
    // The half second makes this session the newer one. It also sorts later as plain text, since
    // "+" is 43 and "." is 46.
    registry.insert(session("new", "2024-01-01T00:00:00.5+00:00"));
    auto views = registry.views();
    ASSERT_EQ(views.size(), 2u);
    EXPECT_EQ(views[0]["id"], "new");
    // The two literals join into one string, which fixes the order of the keys too. The view gives
    // the number of files but not their paths.
    EXPECT_EQ(views[0].dump(),
        R"({"id":"new","collection":"","file_count":5,"current_batch":0,"uploaded_count":0,"failed_count":0,)"
        R"("failed_files":[],"status":"Running","created_at":"2024-01-01T00:00:00.5+00:00","max_files_per_batch":2})");
}

TEST(UploadSessions, leaving_is_safe_only_without_running_or_paused_sessions)
{
    UploadSessionRegistry registry;
    EXPECT_TRUE(registry.safe_to_leave());
    // Sessions that have ended, whether well or badly, do not hold the user back.
    registry.insert(session("done", "1", records::UploadSessionStatus::Completed));
    registry.insert(session("lost", "2", records::UploadSessionStatus::Failed));
    EXPECT_TRUE(registry.safe_to_leave());
    // Pausing an ended session makes it active again until it is resumed or cancelled.
    ASSERT_TRUE(registry.pause("done"));
    EXPECT_EQ(registry.find("done")->status, records::UploadSessionStatus::Paused);
    // The paused session alone is enough to block leaving, and cancelling it lifts the block.
    EXPECT_FALSE(registry.safe_to_leave());
    (void)registry.cancel("done");
    EXPECT_TRUE(registry.safe_to_leave());
    EXPECT_EQ(registry.pause("missing").error().message, "Session not found");
    EXPECT_EQ(registry.resume("missing").error().message, "Session not found");
    // Cancelling an unknown session is no error, unlike pausing or resuming one; it gives an empty
    // result.
    EXPECT_TRUE(registry.cancel("missing").empty());
}

TEST(UploadSessions, rounds_take_batches_from_the_first_unaccounted_file_and_finish_by_the_counts)
{
    using Decision = RoundSnapshot::Decision;
    UploadSessionRegistry registry;
    registry.insert(session("s", "1"));
    // No file is accounted for yet, so the round starts at s-0 and takes the default of two files.
    auto first = registry.begin_round("s");
    ASSERT_EQ(first.decision, Decision::Send);
    ASSERT_EQ(first.batch.size(), 2u);
    EXPECT_EQ(first.batch[0].client_id, "s-0");

    // One file uploaded and three failed make four accounted for, so the next batch starts at
    // index 4. Failed files count as done and are not sent again.
    registry.update_progress("s", records::UploadSessionStatus::Running, 1, 3, 2);
    // A size of 0 is raised to 1, so that a round can still make progress.
    registry.set_batch_size("s", 0);
    auto last = registry.begin_round("s");
    ASSERT_EQ(last.batch.size(), 1u);
    EXPECT_EQ(last.batch[0].client_id, "s-4");
    EXPECT_EQ(registry.find("s")->max_files_per_batch, 1u);

    registry.update_progress("s", records::UploadSessionStatus::Running, 0, 5, 3);
    // All five files are now accounted for, so there is nothing to send. None was uploaded, which
    // makes the final status Failed, and begin_round also writes it into the session.
    auto finish = registry.begin_round("s");
    EXPECT_EQ(finish.decision, Decision::Finish);
    EXPECT_EQ(finish.final_status, records::UploadSessionStatus::Failed);
    EXPECT_EQ(registry.find("s")->status, records::UploadSessionStatus::Failed);
    EXPECT_EQ(registry.begin_round("missing").decision, Decision::NotFound);
}

TEST(UploadSessions, a_session_never_gets_a_second_task_whatever_the_order_of_pause_and_resume)
{
    using Decision = RoundSnapshot::Decision;
    using Resume = UploadSessionRegistry::Resume;
    UploadSessionRegistry registry;
    registry.insert(session("s", "1"));

    // Pause and resume before the task looked again: the same task goes on, and the
    // stale signal does not stop it later.
    ASSERT_TRUE(registry.pause("s"));
    // The task has not yet seen the pause, so it is still there to go on. Starting another would
    // send the same files twice.
    EXPECT_EQ(*registry.resume("s"), Resume::TaskContinues);
    EXPECT_EQ(registry.begin_round("s").decision, Decision::Send);

    // Pause taken by the task: it ends, and only then does a resume start another.
    ASSERT_TRUE(registry.pause("s"));
    ASSERT_TRUE(registry.pause("s"));
    EXPECT_EQ(registry.find("s")->status, records::UploadSessionStatus::Paused);
    // The batch in flight ends and its progress writes Running over the pause.
    registry.update_progress("s", records::UploadSessionStatus::Running, 0, 0, 0);
    // The pause is remembered apart from the status, so it still takes effect after progress has
    // written Running. The round also puts the status back to Paused.
    EXPECT_EQ(registry.begin_round("s").decision, Decision::Stopped);
    EXPECT_EQ(registry.find("s")->status, records::UploadSessionStatus::Paused);
    // The task ended with Stopped, so the first resume asks for a new one. That answer already
    // counts the new task as present, and a second resume therefore starts none.
    EXPECT_EQ(*registry.resume("s"), Resume::SpawnTask);
    EXPECT_EQ(*registry.resume("s"), Resume::TaskContinues);
    EXPECT_EQ(registry.begin_round("s").decision, Decision::Send);

    // A resume of a finished session restarts a task that only finishes again; a pause
    // of it leaves a session that waits without a task.
    registry.update_progress("s", records::UploadSessionStatus::Running, 5, 0, 3);
    // Five uploaded of five ends the task with this round, so the pause that follows has no task
    // to stop and the next round answers Wait.
    EXPECT_EQ(registry.begin_round("s").decision, Decision::Finish);
    ASSERT_TRUE(registry.pause("s"));
    EXPECT_EQ(registry.begin_round("s").decision, Decision::Wait);
    EXPECT_EQ(*registry.resume("s"), Resume::SpawnTask);
}

TEST(UploadSessions, clean_up_deletes_only_inside_the_programs_temporary_folder)
{
    auto folder = program_temp_folder();
    ASSERT_TRUE(folder);
    auto inside = *folder / "made.bin";
    std::ofstream(inside) << "x";
    // This folder is made in the same temporary directory so that the path with ".." below can
    // lead to it from the program's folder.
    test_support::TempDir outside_temp("outside", paths::temp_dir());
    auto const& outside_folder = outside_temp.path;
    auto outside = outside_folder / "user.txt";
    std::ofstream(outside) << "x";
    auto escaping = (*folder / ".." / outside_folder.filename() / "user.txt").string();

    EXPECT_TRUE(inside_program_temp_folder(inside));
    EXPECT_FALSE(inside_program_temp_folder(outside));
    EXPECT_FALSE(inside_program_temp_folder(escaping));
    // The text of this path lies inside the folder, but the link leads out of it, so the check has
    // to follow links and not just tidy the text.
    std::filesystem::create_directory_symlink(outside_folder, *folder / "link");
    EXPECT_FALSE(inside_program_temp_folder(*folder / "link" / "user.txt"));

    UploadSessionRegistry registry;
    auto state = session("s", "1");
    // The list mixes one file that may be deleted with three paths that lead to the user's file.
    // Clearing must remove the first and leave the other, even with cleanup requested.
    state.files = { inside.string(), outside.string(), escaping, (*folder / "link" / "user.txt").string() };
    state.cleanup_after_upload = true;
    registry.insert(state);
    registry.clear();
    EXPECT_FALSE(std::filesystem::exists(inside));
    EXPECT_TRUE(std::filesystem::exists(outside));
    EXPECT_EQ(registry.session_count(), 0u);
    EXPECT_TRUE(registry.views().empty());
    EXPECT_TRUE(registry.safe_to_leave());
    // The program's folder is not owned by a TempDir here, and a link left in it would make
    // creating the same link fail if the folder were used again.
    std::filesystem::remove(*folder / "link");
}

TEST(UploadSessions, clearing_stops_tasks_at_their_next_round_and_ends_requests_in_flight)
{
    UploadSessionRegistry registry;
    registry.insert(session("s", "1"));
    // The token is taken before clearing, as a request in flight would hold it.
    auto token = registry.exit_token();
    registry.clear();
    EXPECT_TRUE(token.stop_requested());
    // Clearing puts a fresh token in place, so sessions added later are not stopped at once by the
    // old signal.
    EXPECT_FALSE(registry.exit_token().stop_requested());
    // A task still running learns of the clearing here: its session is gone, so it gets no further
    // batch.
    EXPECT_EQ(registry.begin_round("s").decision, RoundSnapshot::Decision::NotFound);
}
