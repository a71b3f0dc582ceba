#include "base/http/http_task.h"

#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace zephrin::http {

namespace {

    // The request's hold, cancelled when the step's frame goes, should it go before the
    // request ends. The stop may come from any thread while the request is being started.
    struct CancelWithStep {
        std::mutex mutex;
        RequestHandle handle;
        bool stopped = false;

        void hold(RequestHandle started)
        {
            std::scoped_lock lock(mutex);
            handle = std::move(started);
            if (stopped)
                handle.cancel();
        }
        void cancel()
        {
            std::scoped_lock lock(mutex);
            stopped = true;
            handle.cancel();
        }
        ~CancelWithStep() { handle.cancel(); }
    };

} // namespace

Task<ErrorOr<Response>> send(
    Client const& client, Runtime& runtime, Request request, Handlers handlers, std::stop_token stop)
{
    auto current = co_await this_sequence();
    Sequence sequence = current ? *current : runtime.make_sequence();
    CancelWithStep held;
    std::optional<std::stop_callback<std::function<void()>>> forwarded;
    if (stop.stop_possible())
        forwarded.emplace(stop, std::function<void()>([&held] { held.cancel(); }));
    // The client answers in a callback: this is its one door for tasks.
    co_return co_await completion_of<ErrorOr<Response>>([&](std::function<void(ErrorOr<Response>)> done) {
        held.hold(start(client, runtime, std::move(request), sequence, std::move(done), std::move(handlers)));
    });
}

} // namespace zephrin::http
