/*
 * Starts requests and name look-ups for callers and reports back on the sequence they name. Each
 * start gets the runtime's driver, builds a shared object for the work, hands it to the driver or
 * its strand and returns a handle. Handles hold only weak references: dropping one cancels
 * nothing, and using one after its work is gone does nothing. A start that fails returns an empty
 * handle and posts the reason to the caller's sequence, so the completion is not called from
 * inside the start itself.
 */
#include "base/http/http_async.h"

#include "base/http/http_driver.h"
#include "base/http/http_transfer.h"

#include <boost/asio/post.hpp>

namespace zephrin::http {

namespace asio = boost::asio;
using namespace detail;

namespace detail {

    // One look-up asked through look_up(). Lives on the driver's strand; held by the
    // tasks posted for it and by the resolver while it waits or runs.
    class AsyncLookUp final : public std::enable_shared_from_this<AsyncLookUp> {
    public:
        AsyncLookUp(
            Driver& driver, std::string host, std::chrono::milliseconds limit, Sequence reply_on, LookUpCompletion done)
            : m_driver(driver)
            , m_host(std::move(host))
            , m_limit(limit)
            , m_reply_on(std::move(reply_on))
            , m_done(std::move(done))
        {
        }

        // Works only once a shared_ptr owns the object, so look_up() asks for the handle after
        // make_shared and not from the constructor.
        LookUpHandle handle() { return LookUpHandle(weak_from_this()); }

        void begin()
        {
            // While the driver is stopping, the resolver is not asked, and the completion is
            // released uncalled with this object.
            if (m_ended || m_driver.stopping())
                return;
            m_id = m_driver.resolver().resolve(
                m_host, m_limit, [self = shared_from_this()](ErrorOr<std::vector<std::string>> answer) {
                    // The resolver is finished with this id, so a later cancel() must not pass it
                    // on.
                    self->m_id = 0;
                    // The answer and a cancellation may both arrive; the first to set the flag
                    // wins and the other returns here or in cancel().
                    if (std::exchange(self->m_ended, true))
                        return;
                    // The completion moves out and runs on the caller's sequence, which keeps its
                    // work off the driver's strand. An empty completion is allowed.
                    self->m_reply_on.post([done = std::move(self->m_done), answer = std::move(answer)]() mutable {
                        if (done)
                            done(std::move(answer));
                    });
                });
        }

        void cancel()
        {
            // Only posts, so the flag, the completion and the id are not touched on the calling
            // thread. The captured pointer keeps the look-up alive until the task runs.
            asio::post(m_driver.strand(), [self = shared_from_this()] {
                if (std::exchange(self->m_ended, true))
                    return;
                // Frees what the completion captured now, as the resolver may hold this object a
                // while longer. A reply already posted to the caller's sequence still arrives.
                self->m_done = {};
                // Zero means the resolver holds nothing for this look-up, either not yet or no
                // longer.
                if (auto id = std::exchange(self->m_id, 0))
                    self->m_driver.resolver().cancel(id);
            });
        }

    private:
        // A plain reference, so the driver must outlive each look-up and the tasks posted for it.
        Driver& m_driver;
        std::string m_host;
        std::chrono::milliseconds m_limit;
        Sequence m_reply_on;
        LookUpCompletion m_done;
        // The resolver's id while it holds the look-up.
        uint64_t m_id = 0;
        bool m_ended = false;
    };

} // namespace detail

void LookUpHandle::cancel() const
{
    if (auto look_up = m_look_up.lock())
        look_up->cancel();
}

LookUpHandle look_up(
    Runtime& runtime, std::string host, std::chrono::milliseconds limit, Sequence reply_on, LookUpCompletion done)
{
    auto made = detail::driver_of(runtime);
    if (!made) {
        detail::post_failure(reply_on, std::move(done), made.error());
        return {};
    }
    auto& driver = **made;
    auto look_up
        = std::make_shared<detail::AsyncLookUp>(driver, std::move(host), limit, std::move(reply_on), std::move(done));
    auto handle = look_up->handle();
    // This task carries the owning reference once look_up() returns; begin() then passes one to
    // the resolver's callback. The handle's weak one would not keep the look-up alive.
    asio::post(driver.strand(), [look_up] { look_up->begin(); });
    return handle;
}

// Without a driver the counts are a default NameLookUps. `done` is called without a test for
// empty, so it must hold a function.
void count_name_look_ups(Runtime& runtime, Sequence reply_on, std::function<void(NameLookUps)> done)
{
    auto made = detail::driver_of(runtime);
    if (!made) {
        reply_on.post([done = std::move(done)] { done(NameLookUps {}); });
        return;
    }
    auto& driver = **made;
    asio::post(driver.strand(), [&driver, reply_on = std::move(reply_on), done = std::move(done)]() mutable {
        // Both counts are read in one task on the strand the look-ups are posted to, then travel
        // to the caller's sequence by value.
        NameLookUps counted { driver.resolver().running(), driver.resolver().waiting() };
        reply_on.post([done = std::move(done), counted] { done(counted); });
    });
}

void RequestHandle::cancel() const
{
    if (auto transfer = m_transfer.lock())
        transfer->cancel();
}

void RequestHandle::pause() const
{
    if (auto transfer = m_transfer.lock())
        transfer->pause();
}

void RequestHandle::resume() const
{
    if (auto transfer = m_transfer.lock())
        transfer->resume();
}

namespace {

    // The order matters: the first hop is built from the request and the client's default headers
    // while both are still here, and only then are they moved into the transfer. A request that
    // yields no hop fails before a driver is asked for.
    RequestHandle start_request(Runtime& runtime, std::shared_ptr<ClientShared const> client, Request request,
        Sequence reply_on, Completion completion, Handlers handlers)
    {
        // The body is moved into its shared form once, so no hop copies it.
        if (request.body && !request.shared_body) {
            request.shared_body = std::make_shared<std::string const>(std::move(*request.body));
            // A moved-from optional still holds a string, so without the reset the request would
            // appear to have a second, unspecified body.
            request.body.reset();
        }
        auto hop = Hop::first(request, client ? &client->default_headers : nullptr);
        if (!hop) {
            post_failure(reply_on, std::move(completion), hop.error());
            return {};
        }
        auto made = driver_of(runtime);
        if (!made) {
            post_failure(reply_on, std::move(completion), made.error());
            return {};
        }
        auto& driver = **made;
        auto transfer = std::make_shared<AsyncTransfer>(driver, std::move(request), std::move(*hop), std::move(client),
            std::move(reply_on), std::move(completion), std::move(handlers));
        auto handle = transfer->handle();
        driver.begin(transfer);
        return handle;
    }

} // namespace

RequestHandle start(Runtime& runtime, Request request, Sequence reply_on, Completion completion, Handlers handlers)
{
    return start_request(
        runtime, nullptr, std::move(request), std::move(reply_on), std::move(completion), std::move(handlers));
}

RequestHandle start(Client const& client, Runtime& runtime, Request request, Sequence reply_on, Completion completion,
    Handlers handlers)
{
    // Passes shared ownership of the client's state, so the request does not depend on the Client
    // object outliving this call.
    return start_request(
        runtime, client.shared(), std::move(request), std::move(reply_on), std::move(completion), std::move(handlers));
}

size_t requests_in_flight(Runtime& runtime)
{
    auto made = driver_of(runtime);
    // Without a driver nothing can be in flight, so the failure reads as zero and its reason is
    // dropped.
    return made ? (*made)->in_flight() : 0;
}

Sequence client_sequence(Runtime& runtime)
{
    // Without a client there is no request to share a sequence with; any of the runtime's
    // serves, and the request started on it fails with the reason.
    auto made = driver_of(runtime);
    return made ? (*made)->sequence() : runtime.make_sequence();
}

} // namespace zephrin::http
