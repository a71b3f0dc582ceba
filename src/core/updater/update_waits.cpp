#include "core/updater/update_waits.h"

#include <stop_token>
#include <utility>

namespace zephrin::updater {

namespace {

    // Ends the request when the step's frame goes, should it go before the response:
    // nothing is left reading for a step that no longer waits.
    struct CancelWithStep {
        std::shared_ptr<http::RequestHandle> hold;
        ~CancelWithStep() { hold->cancel(); }
    };

    // The same for a child: its tree is killed.
    struct StopWithStep {
        std::stop_source stop;
        ~StopWithStep() { stop.request_stop(); }
    };

    // The request starts as a task of the step's sequence, where its handlers run, so
    // `hold` names it before any of them can.
    void start_on(Sequence const& sequence, Runtime& runtime, http::Request request, http::Handlers handlers,
        std::shared_ptr<http::RequestHandle> const& hold, std::function<void(ErrorOr<http::Response>)> done)
    {
        sequence.post([&runtime, sequence, request = std::move(request), handlers = std::move(handlers), hold,
                          done = std::move(done)]() mutable {
            *hold = http::start(runtime, std::move(request), sequence, std::move(done), std::move(handlers));
        });
    }

} // namespace

Task<ErrorOr<http::Response>> fetched(
    Runtime& runtime, http::Request request, http::Handlers handlers, std::shared_ptr<http::RequestHandle> hold)
{
    auto current = co_await this_sequence();
    Sequence sequence = current ? *current : runtime.make_sequence();
    CancelWithStep cancel { hold ? std::move(hold) : std::make_shared<http::RequestHandle>() };
    co_return co_await completion_of<ErrorOr<http::Response>>([&](std::function<void(ErrorOr<http::Response>)> done) {
        start_on(sequence, runtime, std::move(request), std::move(handlers), cancel.hold, std::move(done));
    });
}

Task<ErrorOr<process::Output>> run_to_exit(Runtime& runtime, process::RunOptions options)
{
    auto current = co_await this_sequence();
    Sequence sequence = current ? *current : runtime.make_sequence();
    StopWithStep stop;
    options.stop = stop.stop.get_token();
    co_return co_await completion_of<ErrorOr<process::Output>>([&](std::function<void(ErrorOr<process::Output>)> done) {
        process::run_async(runtime, std::move(options), sequence, std::move(done));
    });
}

} // namespace zephrin::updater
