#pragma once

// Test support: one request of the asynchronous HTTP client to its end, on a runtime the
// test's own thread turns (TurnedRuntime), so a test reads the outcome as a value.

#include "base/http/http_async.h"
#include "support/turned_runtime.h"

#include <utility>

namespace zephrin::test_support {

// The whole response (its head alone when `handlers.on_chunk` takes the body), or the
// failure. The handlers run on the test's thread, as tasks of the request's sequence;
// one of them may end the request early through `handle` (cancel, pause, resume).
inline ErrorOr<http::Response> fetch_to_end(
    TurnedRuntime& turned, http::Request request, http::Handlers handlers = {}, http::RequestHandle* handle = nullptr)
{
    return turned.wait<ErrorOr<http::Response>>([&](Sequence sequence, http::Completion done) {
        auto started = http::start(turned.runtime, std::move(request), sequence, std::move(done), std::move(handlers));
        if (handle)
            *handle = started;
    });
}

// The same through a client's pool, default headers and roots.
inline ErrorOr<http::Response> fetch_to_end(TurnedRuntime& turned, http::Client const& client, http::Request request,
    http::Handlers handlers = {}, http::RequestHandle* handle = nullptr)
{
    return turned.wait<ErrorOr<http::Response>>([&](Sequence sequence, http::Completion done) {
        auto started
            = http::start(client, turned.runtime, std::move(request), sequence, std::move(done), std::move(handlers));
        if (handle)
            *handle = started;
    });
}

// One request on a runtime of its own, for a test that has none.
inline ErrorOr<http::Response> fetch_to_end(http::Request request, http::Handlers handlers = {})
{
    TurnedRuntime turned;
    return fetch_to_end(turned, std::move(request), std::move(handlers));
}

} // namespace zephrin::test_support
