#include "base/process/process_task.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

namespace zephrin::process {

namespace {

    // Stops the child when the step's frame goes, should it go before the child ends:
    // nothing is left reading for a step that no longer waits.
    struct StopWithStep {
        std::stop_source stop;
        ~StopWithStep() { stop.request_stop(); }
    };

} // namespace

Task<ErrorOr<Output>> run_to_exit(Runtime& runtime, RunOptions options)
{
    auto current = co_await this_sequence();
    Sequence sequence = current ? *current : runtime.make_sequence();
    StopWithStep stop;
    // The caller's own stop request still reaches the child.
    std::optional<std::stop_callback<std::function<void()>>> forwarded;
    if (options.stop.stop_possible())
        forwarded.emplace(options.stop, std::function<void()>([&stop] { stop.stop.request_stop(); }));
    options.stop = stop.stop.get_token();
    co_return co_await completion_of<ErrorOr<Output>>([&](std::function<void(ErrorOr<Output>)> done) {
        run_async(runtime, std::move(options), sequence, std::move(done));
    });
}

Task<void> wait_for_exits(Runtime& runtime, std::vector<Child> children)
{
    if (children.empty())
        co_return;
    (void)co_await completion_of<bool>([&](std::function<void(bool)> done) {
        // The last child to end completes the wait, on whichever thread it ends.
        auto left = std::make_shared<std::atomic<size_t>>(children.size());
        for (auto& child : children)
            wait_async(runtime, std::move(child), [left, done](ExitStatus) {
                if (left->fetch_sub(1) == 1)
                    done(true);
            });
    });
}

} // namespace zephrin::process
