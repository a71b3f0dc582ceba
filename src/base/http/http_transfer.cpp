#include "base/http/http_transfer.h"

#include "base/async/thread_checker.h"
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>

namespace zephrin::http::detail {

AsyncTransfer::AsyncTransfer(Driver& driver, Request request, Hop hop, std::shared_ptr<ClientShared const> client,
    Sequence reply_on, Completion completion, Handlers handlers)
    : m_driver(driver)
    , m_request(std::move(request))
    , m_hop(std::move(hop))
    , m_client(std::move(client))
    , m_reply_on(std::move(reply_on))
    , m_completion(std::move(completion))
    , m_handlers(std::move(handlers))
    , m_inline(m_reply_on == driver.sequence())
    , m_idle_timer(std::in_place, driver.strand())
{
    m_counter = m_driver.counter();
    ++*m_counter;
    m_extra_roots = process_extra_roots();
    if (!m_request.extra_root_certificates.empty())
        m_request_roots = shared_root_certificates(m_request.extra_root_certificates);
}

// On the strand.
void AsyncTransfer::begin_hop()
{
    DEBUG_VERIFY(m_driver.strand().running_in_this_thread());
    if (m_state == State::Done)
        return;
    if (m_driver.stopping())
        return;
    if (auto ready = m_driver.ready(); !ready)
        return finish(std::unexpected(std::move(ready.error())));
    m_next_hop = false;
    m_refusal.reset();
    m_received = 0;
    m_announced.reset();
    m_body.clear();
    touch();
    m_hop_began = std::chrono::steady_clock::now();
    m_answers.clear();
    // The proxy is chosen once for the hop: its look-up and its connection follow
    // the same choice.
    m_proxy = proxy_from_environment(m_hop.url.scheme());
    m_look_ups = names_to_look_up(m_hop.url, m_proxy.proxy, m_proxy.no_proxy);
    look_up_next(0);
}

// On the strand: the hop's names are looked up one after the other, each by the
// runtime's resolver, then the hop joins the multi handle with their answers.
void AsyncTransfer::look_up_next(size_t index)
{
    auto const& names = m_look_ups;
    if (index == names.size())
        return ask_for_room();
    auto const& name = names[index];
    m_looking_up = index;
    m_lookup = m_driver.resolver().resolve(name.host, lookup_limit(),
        // The resolver holds the request while it looks up, as the multi handle
        // does while it transfers.
        [self = shared_from_this(), index](
            ErrorOr<std::vector<std::string>> answer) { self->looked_up(index, std::move(answer)); });
}

void AsyncTransfer::looked_up(size_t index, ErrorOr<std::vector<std::string>> answer)
{
    m_lookup = 0;
    if (m_state == State::Done)
        return;
    auto const& name = m_look_ups[index];
    if (!answer)
        return finish(std::unexpected(failed_look_up(name, std::move(answer.error()))));
    std::string entry = fmt::format("+{}:{}:", name.host, name.port);
    for (size_t at = 0; at < answer->size(); ++at) {
        auto const& address = (*answer)[at];
        if (at)
            entry += ',';
        entry += address.find(':') != std::string::npos ? "[" + address + "]" : address;
    }
    m_answers.push_back(std::move(entry));
    look_up_next(index + 1);
}

// The proxy's name, not the address's, failed: also when no name server answered
// in time, which is the proxy's failure and no server's silence.
Error AsyncTransfer::failed_look_up(LookUp const& name, Error error)
{
    if (name.proxy && (error.kind == ErrorKind::Connect || error.kind == ErrorKind::Timeout)) {
        error.message = error.kind == ErrorKind::Timeout
            ? "Could not resolve proxy: " + name.host + " (no name server answered in time)"
            : "Could not resolve proxy: " + name.host;
        error.kind = ErrorKind::Proxy;
        error.detail = NAME_LOOKUP_DETAIL;
    }
    return error;
}

// On the strand, once the hop's names are known: the hop joins the multi handle
// when its host has room, or waits for it within its time limit.
void AsyncTransfer::ask_for_room()
{
    m_room_host
        = fmt::format("{}://{}:{}", m_hop.url.scheme(), m_hop.url.host_text(), m_hop.url.port_or_default().value_or(0));
    if (m_driver.admission().take(m_room_host) == Driver::RoomAdmission::Room::Taken) {
        m_holds_room = true;
        return join_multi();
    }
    m_room_waiter = m_driver.admission().wait(m_room_host, shared_from_this());
    m_room_timer.emplace(m_driver.strand());
    m_room_timer->expires_after(lookup_limit());
    m_room_timer->async_wait([weak = weak_from_this()](boost::system::error_code error) {
        auto self = weak.lock();
        if (!self || error || self->m_state == State::Done || !self->m_room_waiter)
            return;
        self->finish(std::unexpected(self->m_driver.admission().wait_failure(self->m_room_host)));
    });
}

// On the strand: the driver took room for the waiting hop.
void AsyncTransfer::room_given()
{
    m_room_timer.reset();
    if (m_state == State::Done)
        return;
    join_multi();
}

// On the strand: the hop leaves the queue for room, or gives back what it held.
void AsyncTransfer::release_room()
{
    m_room_timer.reset();
    if (m_room_waiter)
        m_driver.admission().stop_waiting(*std::exchange(m_room_waiter, std::nullopt));
    if (std::exchange(m_holds_room, false))
        m_driver.give_back_room(m_room_host);
}

// A look-up and a wait for room count against the connection's time limit and
// the exchange's, as libcurl's own look-up would.
std::chrono::milliseconds AsyncTransfer::lookup_limit() const
{
    auto connect = m_request.connect_timeout.count() > 0 ? m_request.connect_timeout : std::chrono::seconds(300);
    if (m_request.timeout.count() > 0)
        connect = std::min(connect, m_request.timeout);
    auto const spent
        = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_hop_began);
    return std::max(connect - spent, std::chrono::milliseconds(1));
}

// The hop's easy handle is made once its names are known, so a request waiting for
// its turn to look a name up holds no more than its own record.
void AsyncTransfer::join_multi()
{
    m_exchange = std::make_unique<HopExchange>(*this);
    if (auto prepared = m_exchange->prepare(
            { &m_hop, &m_request, m_extra_roots, m_request_roots, m_client, &m_driver.pools(), &m_proxy });
        !prepared)
        return finish(std::unexpected(prepared.error()));
    CURL* easy = m_exchange->easy();
    if (m_handlers.on_progress) {
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &TransferCallbacks::progress);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
    }
    if (!m_answers.empty())
        m_exchange->use_answers(m_answers);
    // What the look-ups and the wait for room took is gone from the limits.
    auto const spent
        = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_hop_began);
    auto left = [&](std::chrono::milliseconds limit) {
        return static_cast<long>(std::max(limit - spent, std::chrono::milliseconds(1)).count());
    };
    if (m_request.connect_timeout.count() > 0)
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, left(m_request.connect_timeout));
    if (m_request.timeout.count() > 0)
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, left(m_request.timeout));
    m_in_multi = true;
    m_driver.add(easy, shared_from_this());
}

// On the strand, when curl has ended the hop.
void AsyncTransfer::hop_done(int result)
{
    DEBUG_VERIFY(m_driver.strand().running_in_this_thread());
    remove_from_multi();
    release_room();
    if (m_state == State::Done)
        return;
    if (m_next_hop) {
        m_exchange.reset();
        return begin_hop();
    }
    if (m_refusal)
        return finish(std::unexpected(*m_refusal));
    if (result != CURLE_OK)
        return finish(std::unexpected(m_exchange->failure(result)));
    if (!m_exchange->head_complete())
        return finish(std::unexpected(m_exchange->failure(CURLE_OK)));
    Response response;
    static_cast<ResponseHead&>(response) = m_exchange->head();
    fit_reserved(m_body);
    response.body = std::move(m_body);
    finish(std::move(response));
}

// On the strand.
void AsyncTransfer::finish(ErrorOr<Response> result)
{
    DEBUG_VERIFY(m_driver.strand().running_in_this_thread());
    if (m_state == State::Done)
        return;
    m_state = State::Done;
    // A look-up in progress ends with the request: its slot goes to the next.
    if (m_lookup)
        m_driver.resolver().cancel(std::exchange(m_lookup, 0));
    remove_from_multi();
    release_room();
    m_exchange.reset();
    m_idle_timer.reset();
    // A shared body goes back to its owner before the completion tells it the
    // request has ended.
    m_request.shared_body.reset();
    m_hop.body.reset();
    auto completion = std::move(m_completion);
    if (m_inline) {
        if (completion)
            m_reply_on.run_here([&] { completion(std::move(result)); });
        return;
    }
    m_reply_on.post([completion = std::move(completion), result = std::move(result)]() mutable {
        if (completion)
            completion(std::move(result));
    });
}

// Any thread.
void AsyncTransfer::cancel()
{
    asio::post(m_driver.strand(), [self = shared_from_this()] { self->finish(std::unexpected(cancelled_error())); });
}

void AsyncTransfer::resume()
{
    m_paused_by_consumer = false;
    asio::post(m_driver.strand(), [self = shared_from_this()] { self->unpause(); });
}

// When the runtime shuts down with the request in flight: its completion never
// runs, and the curl and asio objects go while their owners still exist.
void AsyncTransfer::abandon()
{
    m_state = State::Done;
    m_room_waiter.reset();
    m_room_timer.reset();
    m_lookup = 0;
    m_in_multi = false;
    m_exchange.reset();
    m_idle_timer.reset();
}

void AsyncTransfer::remove_from_multi()
{
    if (m_in_multi && m_exchange) {
        m_in_multi = false;
        m_driver.remove(m_exchange->easy());
    }
}

// Restarts the idle limit: data arrived, or the request is waiting again.
void AsyncTransfer::touch()
{
    if (m_request.idle_timeout.count() <= 0 || !m_idle_timer)
        return;
    m_idle_deadline = std::chrono::steady_clock::now() + m_request.idle_timeout;
    if (!m_idle_armed)
        arm_idle(m_idle_deadline);
}

void AsyncTransfer::arm_idle(std::chrono::steady_clock::time_point when)
{
    m_idle_armed = true;
    m_idle_timer->expires_at(when);
    m_idle_timer->async_wait([weak = weak_from_this()](boost::system::error_code error) {
        auto self = weak.lock();
        if (!self || error || self->m_state == State::Done)
            return;
        self->m_idle_armed = false;
        auto const now = std::chrono::steady_clock::now();
        if (self->m_window.paused()) {
            // Held back by its own consumer: not the peer's silence.
            self->m_idle_deadline = now + self->m_request.idle_timeout;
            return self->arm_idle(self->m_idle_deadline);
        }
        if (now < self->m_idle_deadline)
            return self->arm_idle(self->m_idle_deadline);
        // Still looking the names up: the name server is silent, not the peer.
        if (self->m_lookup)
            return self->finish(std::unexpected(failed_look_up(
                self->m_look_ups[self->m_looking_up], Error { "Resolving timed out", ErrorKind::Timeout })));
        // Still waiting for room: no server was asked yet.
        if (self->m_room_waiter)
            return self->finish(std::unexpected(self->m_driver.admission().wait_failure(self->m_room_host)));
        auto timeout = make_http_error(ErrorKind::Timeout, std::string(IDLE_TIMEOUT_TEXT));
        timeout.detail = IDLE_TIMEOUT_DETAIL;
        self->finish(std::unexpected(std::move(timeout)));
    });
}

} // namespace zephrin::http::detail
