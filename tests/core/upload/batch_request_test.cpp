#include "core/upload/batch_request.h"

#include "base/async/clock.h"
#include "support/temp_dir.h"

#include <cerrno>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace zephrin;
using namespace zephrin::upload;
using namespace std::chrono_literals;

// A batch whose file cannot be read fails before anything is sent, and its error keeps
// the operating system's number beside the text, not only in it.
TEST(BatchRequest, a_file_that_cannot_be_read_fails_the_batch_with_its_os_error)
{
    test_support::TempDir folder("zephrin-batch");
    auto pipe = (folder.path / "pipe").string();
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    auto missing = (folder.path / "missing").string();

    struct Case {
        std::string path;
        std::string text;
        int os_error;
    };
    Case const cases[] = {
        { pipe, "Failed to open file " + pipe + ": Invalid argument (os error 22)", EINVAL },
        { missing, "Failed to read metadata for " + missing + ": No such file or directory (os error 2)", ENOENT },
    };
    Runtime runtime(RuntimeOptions { .workers = 1, .blocking_threads = 1, .network_threads = 1 });
    ManualClock clock;
    UploadEnvironment environment { &runtime, &clock, [](std::string, OrderedJson) {}, [](std::string, std::string) {},
        [](std::string_view) {} };
    for (auto const& [path, text, os_error] : cases) {
        SCOPED_TRACE(path);
        std::promise<BatchResult> ended;
        // A closed loopback port: nothing may be sent there, nor anywhere else.
        upload_batch(environment, "s", { BatchFile { path, "f", "s-0", "f", 0 } }, "http://127.0.0.1:9", "c", {}, 1, {},
            runtime.make_sequence(), [&ended](BatchResult result) { ended.set_value(std::move(result)); });
        auto answer = ended.get_future();
        ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
        auto result = answer.get();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, text);
        EXPECT_EQ(result.error().kind, ErrorKind::Body);
        EXPECT_EQ(result.error().os_error, os_error);
    }
    runtime.shutdown();
}
