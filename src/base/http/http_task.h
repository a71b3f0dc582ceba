#pragma once

#include "base/async/runtime.h"
#include "base/async/task.h"
#include "base/error.h"
#include "base/http/http_async.h"
#include "base/http/http_client.h"

#include <stop_token>
#include <utility>

// A request as a step (base/async/task.h), for code written as tasks.
namespace zephrin::http {

// The request's completion, resumed on the awaiting step's sequence (a new one for a
// step started outside every sequence), where the handlers run too. A stop request on
// `stop` cancels the request, which then completes with ErrorKind::Cancelled; so does
// a step that goes while it waits, so nothing is left running for it. The handlers may
// run after that step has gone: what they touch, they hold themselves. The arguments
// have no defaults: a default is a temporary made within the awaiting expression, which
// base/async/task.h warns of; the forms below make them outside it.
Task<ErrorOr<Response>> send(Client const&, Runtime&, Request, Handlers, std::stop_token stop);

// The same without handlers: the whole response in the completion.
inline Task<ErrorOr<Response>> send(Client const& client, Runtime& runtime, Request request, std::stop_token stop)
{
    return send(client, runtime, std::move(request), Handlers(), std::move(stop));
}
inline Task<ErrorOr<Response>> send(Client const& client, Runtime& runtime, Request request)
{
    return send(client, runtime, std::move(request), Handlers(), std::stop_token());
}

} // namespace zephrin::http
