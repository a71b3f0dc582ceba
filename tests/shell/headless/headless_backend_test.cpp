#include "base/files/fd.h"
#include "shell/app.h"
#include "shell/headless/headless_backend.h"
#include "support/test_app.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <future>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>

using namespace zephrin;
using namespace zephrin::shell;

namespace {

// The harness on pipes of the test's own, with two commands: "quick" answers at once,
// "slow" answers once the test lets it go. The application runs on a thread of its own,
// which the end of its input ends.
struct HarnessOnPipes {
    UniqueFd calls;
    UniqueFd answers;
    // The application's ends, which outlive it.
    UniqueFd input;
    UniqueFd output;
    std::promise<void> let_go;
    std::thread running;
    std::optional<test_support::TestApp> test_app;
    std::string read_so_far;

    HarnessOnPipes()
    {
        int in[2];
        int out[2];
        VERIFY(::pipe2(in, O_CLOEXEC) == 0 && ::pipe2(out, O_CLOEXEC) == 0);
        input.reset(in[0]);
        calls.reset(in[1]);
        answers.reset(out[0]);
        output.reset(out[1]);
        Builder builder;
        builder.invoke_handler([gate = let_go.get_future().share()](InvokeCall& call) {
            if (call.command == "slow")
                gate.wait();
            else if (call.command != "quick")
                return false;
            std::move(call.responder).resolve({ "\"" + call.command + "\"" });
            return true;
        });
        Context context;
        context.config.identifier = "com.example.headless-backend-test";
        test_app.emplace(std::move(builder),
            test_support::TestAppOptions { .context = std::move(context),
                .headless = HeadlessBackend::Options { .input_fd = input.get(), .output_fd = output.get() } });
        running = std::thread([this] { test_app->app().run(nullptr); });
    }

    ~HarnessOnPipes()
    {
        // A slow command still waiting is let go, so a failed test still ends.
        try {
            let_go.set_value();
        } catch (std::future_error const&) {
        }
        calls.reset();
        running.join();
    }

    void send(std::string_view text)
    {
        ASSERT_EQ(::write(calls.get(), text.data(), text.size()), ssize_t(text.size()));
    }

    // The output up to and including the line that holds `expected`, or what came
    // before `patience` ran out.
    std::string read_until(std::string_view expected, std::chrono::milliseconds patience)
    {
        auto const deadline = std::chrono::steady_clock::now() + patience;
        while (read_so_far.find(expected) == std::string::npos) {
            auto left
                = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd wait { answers.get(), POLLIN, 0 };
            if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) <= 0)
                break;
            char buffer[4096];
            ssize_t got = ::read(answers.get(), buffer, sizeof buffer);
            if (got <= 0)
                break;
            read_so_far.append(buffer, static_cast<size_t>(got));
        }
        return read_so_far;
    }
};

} // namespace

TEST(HeadlessBackend, an_answer_leaves_when_its_command_ends_not_when_the_lines_read_with_it_are_done)
{
    HarnessOnPipes harness;
    // Ready: the first call is answered.
    harness.send("{\"id\":0,\"cmd\":\"quick\"}\n");
    ASSERT_NE(harness.read_until("\"id\":0", std::chrono::seconds(30)).find("{\"id\":0,\"ok\":\"quick\"}\n"),
        std::string::npos);

    // Both lines in one write, so one read brings them: the quick call's answer must
    // come while the slow one, read with it, still runs. The slow one is let go only
    // after the wait, so a quick answer held back for the batch never comes in time.
    harness.send("{\"id\":1,\"cmd\":\"quick\"}\n{\"id\":2,\"cmd\":\"slow\"}\n{\"id\":3,\"cmd\":\"quick\"}\n");
    std::string before = harness.read_until("\"id\":1", std::chrono::seconds(10));
    EXPECT_NE(before.find("{\"id\":1,\"ok\":\"quick\"}\n"), std::string::npos) << before;
    EXPECT_EQ(before.find("\"id\":2"), std::string::npos) << before;

    harness.let_go.set_value();
    std::string after = harness.read_until("\"id\":3", std::chrono::seconds(30));
    auto const slow = after.find("{\"id\":2,\"ok\":\"slow\"}\n");
    auto const last = after.find("{\"id\":3,\"ok\":\"quick\"}\n");
    ASSERT_NE(slow, std::string::npos) << after;
    ASSERT_NE(last, std::string::npos) << after;
    EXPECT_LT(slow, last) << "the calls after the slow one are answered after it, in order";
}
