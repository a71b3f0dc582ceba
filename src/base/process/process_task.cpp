#include "base/process/process_task.h"

#include <functional>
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

} // namespace zephrin::process
