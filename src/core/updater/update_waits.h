#pragma once

#include "base/async/runtime.h"
#include "base/async/task.h"
#include "base/error.h"
#include "base/http/http_async.h"
#include "base/http/http_client.h"

#include <functional>
#include <memory>
#include <optional>

// The updater's waits as steps (base/async/task.h): a request of the asynchronous HTTP client
// (work for the blocking pool is on_blocking_pool's; a child's run is process::run_to_exit). Each resumes the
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

} // namespace zephrin::updater
