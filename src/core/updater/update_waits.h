#pragma once

#include "base/error.h"
#include "base/http_async.h"
#include "base/http_client.h"
#include "base/runtime.h"
#include "base/task.h"

#include <functional>
#include <memory>
#include <optional>

// The updater's waits as steps (base/task.h): a request of the asynchronous HTTP client
// and work handed to the blocking pool (a child's run is process::run_to_exit). Each resumes the
// awaiting step on the sequence it runs on (the update commands start theirs on one of
// their own; a step started outside every sequence gets a new one). A step ended while
// it waits (a deadline, a runtime that stops) cancels the request it waited for; work on the blocking pool runs to its
// end and owns what it touches.
namespace zephrin::updater {

// The response of `request`, or its failure. `handlers` run on the step's sequence
// before it resumes; `hold`, when given, names the request from before any handler
// runs, for a handler that ends it early.
Task<ErrorOr<http::Response>> fetched(
    Runtime&, http::Request, http::Handlers = {}, std::shared_ptr<http::RequestHandle> hold = nullptr);

// The result of `work` on the blocking pool: files, and checks over a whole package.
// `work` holds its own copies of what it touches, since it may outlive the step.
template<typename T, typename Work> Task<T> on_blocking_pool(Runtime& runtime, Work work)
{
    auto current = co_await this_sequence();
    Sequence sequence = current ? *current : runtime.make_sequence();
    co_return co_await completion_of<T>(
        [&](std::function<void(T)> done) { runtime.run_blocking(std::move(work), sequence, std::move(done)); });
}

} // namespace zephrin::updater
