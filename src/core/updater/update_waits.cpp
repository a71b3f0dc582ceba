#include "core/updater/update_waits.h"

#include <utility>

namespace zephrin::updater {

namespace {

    // Ends the request when the step's frame goes, should it go before the response:
    // nothing is left reading for a step that no longer waits.
    struct CancelWithStep {
        std::shared_ptr<http::RequestHandle> hold;
        ~CancelWithStep() { hold->cancel(); }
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

} // namespace zephrin::updater
