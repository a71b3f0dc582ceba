#pragma once

#include "base/async/runtime.h"
#include "base/http/http_client.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// The HTTP client in its asynchronous form: requests that wait on the runtime instead
// of on a thread. Every request of a runtime is a curl easy handle of one multi handle
// that one strand drives: on a runtime of several workers, that of a loop with a thread
// of its own, which watches curl's sockets and timer in a reactor of its own (so that a
// ready socket is read by the thread that saw it, without waking another); on a runtime
// its caller turns, the workers' own. A request in flight holds no thread, however long
// its peer stays silent, and the client's thread ends when the runtime's shutdown
// begins. Requests keep every rule of base/http/http_client.h
// (http and https only on every hop, proxies from the environment, extra roots, header
// checks, idle time limit, error kinds and texts), and those of a Client share its
// connections, DNS answers and TLS sessions. Connections and sessions are shared only
// between requests of the same trust (the same roots and proxy): a connection verified
// with roots one request carries never serves a request without them.
//
// What a request hands back runs as tasks of the caller's sequence, in this order: the
// head of the final response, the body's pieces (streaming requests), progress of the
// request body, then the completion, exactly once, unless the runtime shuts down first.
// A request's shared_body is let go before its completion is posted, so the completion
// may fill that buffer again for the next request.
//
// What a peer can make the requests hold is bounded. Host names (and a proxy's) are
// looked up on the runtime too (base/http/http_resolver.h): a fixed number at once, the rest
// waiting in order, and a cancelled request's look-up ends with it, so a name server
// that never answers costs no thread and a bounded number of sockets. Connections are
// capped at a quarter of the descriptors the process may open, which leaves the rest to
// the program's files and children, and one host's requests at a quarter of that, so a
// host that never answers leaves room for the others; a host that holds no connection
// is admitted past the cap, up to twice it, so however many hosts hang, a healthy one
// is never starved (base/http/http_admission.h). Past these a request waits for a
// connection to end, within its connection time limit, and a wait that reaches it fails
// with ErrorKind::Timeout and CONNECTION_WAIT_DETAIL, in words that name the limit.
namespace zephrin::http {

namespace detail {
    class AsyncTransfer;
}

// The caller's hold on a request in flight. Copies name the same request; dropping
// every copy does not end it (keep one to cancel). Any thread may use it.
class RequestHandle {
public:
    RequestHandle() = default;

    // Ends the request if it has not ended: its easy handle leaves the multi handle and
    // its completion runs with ErrorKind::Cancelled ("request cancelled").
    void cancel() const;
    // Stops reading the body until resume(): the peer is held back by TCP instead of
    // the body piling up here. For a consumer whose handling of a piece ends later
    // (a write on the blocking pool). The idle time limit does not run meanwhile.
    void pause() const;
    void resume() const;

    explicit operator bool() const { return !m_transfer.expired(); }

private:
    friend class detail::AsyncTransfer;
    explicit RequestHandle(std::weak_ptr<detail::AsyncTransfer> transfer)
        : m_transfer(std::move(transfer))
    {
    }
    std::weak_ptr<detail::AsyncTransfer> m_transfer;
};

// The most body bytes a streaming request hands to on_chunk before the consumer has
// returned from them; past it the transfer pauses until the consumer catches up.
inline constexpr uint64_t STREAM_WINDOW = 1024 * 1024;

struct Handlers {
    // The head of the final response, before any piece of its body; also when its body
    // is then refused (a Content-Length past the request's max_body).
    std::function<void(ResponseHead const&)> on_head;
    // When set, the body is handed over piece by piece and the completion's body stays
    // empty; the request is paused while more than STREAM_WINDOW bytes wait for it.
    std::function<void(std::string chunk)> on_chunk;
    // Bytes of the request body sent so far (multipart framing included), at most ten
    // times a second while they change and once when all is sent.
    std::function<void(uint64_t sent)> on_progress;
};

using Completion = std::function<void(ErrorOr<Response>)>;

// Starts the request; the completion gets the whole response (or its head, for a
// streaming request) or the failure. A request refused before anything is sent
// completes with ErrorKind::InvalidInput like any other failure, on `reply_on`.
RequestHandle start(Runtime&, Request, Sequence reply_on, Completion, Handlers = {});
// The same, drawing on the client's pool of connections and carrying its default
// headers and extra roots.
RequestHandle start(Client const&, Runtime&, Request, Sequence reply_on, Completion, Handlers = {});

// How many requests of the runtime are in flight (for tests and diagnostics).
size_t requests_in_flight(Runtime&);

namespace detail {
    class AsyncLookUp;
}

// The caller's hold on a name look-up. Any thread may use it.
class LookUpHandle {
public:
    LookUpHandle() = default;

    // Ends the look-up if it has not ended: it leaves the queue, or its query is
    // dropped, and its completion does not run unless it was on its way already.
    void cancel() const;

private:
    friend class detail::AsyncLookUp;
    explicit LookUpHandle(std::weak_ptr<detail::AsyncLookUp> look_up)
        : m_look_up(std::move(look_up))
    {
    }
    std::weak_ptr<detail::AsyncLookUp> m_look_up;
};

// The host's addresses as numeric text (IPv6 without brackets), or why there are none.
using LookUpCompletion = std::function<void(ErrorOr<std::vector<std::string>>)>;

// Looks a host name up as the runtime's requests do, in their queue and under their
// bound: /etc/hosts first, then the name servers, at most a fixed number at once. A
// `limit` above zero bounds the wait, queue included (ErrorKind::Timeout past it). For
// whatever else reaches a host by name and must not hold a thread while a name server
// stays silent. The completion runs once on `reply_on`, unless cancelled first or the
// runtime shuts down.
LookUpHandle look_up(Runtime&, std::string host, std::chrono::milliseconds limit, Sequence reply_on, LookUpCompletion);

// The runtime's look-ups that hold a name server's turn, and those waiting for one (for
// tests and diagnostics), handed to `done` on `reply_on`.
struct NameLookUps {
    size_t running = 0;
    size_t waiting = 0;
    bool operator==(NameLookUps const&) const = default;
};
void count_name_look_ups(Runtime&, Sequence reply_on, std::function<void(NameLookUps)> done);

// The sequence the runtime's requests are driven on. Handed as a request's `reply_on`,
// its handlers run on the thread that drove curl, as a task of this sequence, the moment
// what they get is there (the head as curl reads it, a turn's body bytes once curl's turn
// is over), rather than as tasks handed to another worker: for a caller whose handlers
// only pass what arrived on (a page's reads), where the hand-off and the wake-up of
// another thread cost more than the handler. Such handlers hold up every request of the
// runtime while they run, so they are short and never wait; they may use a RequestHandle
// and start requests (neither waits: what reaches curl goes as a task of this sequence).
// The order and every other promise above hold as for any sequence.
Sequence client_sequence(Runtime&);

} // namespace zephrin::http
