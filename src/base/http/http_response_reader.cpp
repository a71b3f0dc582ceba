// What a request hands back as curl reads its response: the head, the body whole or in
// pieces, the progress of the request body, and going on after a pause.

#include "base/http/http_transfer.h"

#include <curl/curl.h>

#include <algorithm>
#include <type_traits>

namespace zephrin::http::detail {

static_assert(std::is_same_v<curl_off_t, int64_t>);

namespace {
    // The most a whole body's buffer is made for at once on the head's word.
    constexpr uint64_t WHOLE_BODY_RESERVE = 16 * 1024 * 1024;
}

// Inside curl's header callback.
bool AsyncTransfer::on_head_complete()
{
    touch();
    auto& head = m_exchange->head();
    head.url = m_hop.url.serialize();
    if (m_request.redirects == Redirects::Follow && is_redirect_status(head.status)) {
        if (auto target = m_exchange->redirect_target(m_hop.url)) {
            // The next hop's address is checked before anything is sent to it.
            if (auto followed = m_hop.follow(m_request, head.status, *target); !followed)
                m_refusal = followed.error();
            else
                m_next_hop = true;
            return false;
        }
    }
    // The head arrived whatever becomes of the body: the caller learns the status
    // before a body refused for its announced length fails the request.
    if (m_handlers.on_head) {
        hand_back([self = shared_from_this(), head] {
            if (self->m_handlers.on_head)
                self->m_handlers.on_head(head);
        });
    }
    curl_off_t length = -1;
    curl_easy_getinfo(m_exchange->easy(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length >= 0) {
        if (m_request.max_body && static_cast<uint64_t>(length) > *m_request.max_body) {
            m_refusal = body_too_large_error(*m_request.max_body);
            return false;
        }
        m_announced = static_cast<uint64_t>(length);
    }
    return true;
}

// Inside curl's write callback.
size_t AsyncTransfer::on_body(char const* data, size_t size)
{
    if (m_paused_by_consumer) {
        m_window.mark_paused();
        return CURL_WRITEFUNC_PAUSE;
    }
    if (m_window.should_pause())
        return CURL_WRITEFUNC_PAUSE;
    touch();
    uint64_t const before = m_received;
    m_received += size;
    if (m_request.max_body && m_received > *m_request.max_body) {
        m_refusal = body_too_large_error(*m_request.max_body);
        return 0;
    }
    if (!m_handlers.on_chunk) {
        if (m_body.empty())
            m_body.reserve(room_for_body(before, size, WHOLE_BODY_RESERVE));
        m_body.append(data, size);
        return size;
    }
    m_window.handed_over(size);
    // curl hands a body over in pieces of at most 16 KiB, many of them in one
    // turn when the socket holds more; they go to the consumer together once the
    // turn is over, one task instead of one per piece.
    if (m_unposted.empty()) {
        m_driver.unposted(shared_from_this());
        m_unposted.reserve(room_for_body(before, size, STREAM_WINDOW));
    }
    m_unposted.append(data, size);
    return size;
}

// A task for the caller's sequence: posted to it, or when the caller's sequence is
// the driver's own, run now on this thread, with no hand-off to another.
void AsyncTransfer::hand_back(std::function<void()> task)
{
    if (m_inline)
        m_reply_on.run_here(task);
    else
        m_reply_on.post(std::move(task));
}

// On the strand, after a turn of curl: what the turn received goes to the consumer.
void AsyncTransfer::post_unposted()
{
    if (m_unposted.empty())
        return;
    fit_reserved(m_unposted);
    std::function<void()> deliver = [self = shared_from_this(), chunk = std::exchange(m_unposted, {})]() mutable {
        auto const size = chunk.size();
        if (self->m_handlers.on_chunk)
            self->m_handlers.on_chunk(std::move(chunk));
        if (self->m_window.release(size))
            asio::post(self->m_driver.strand(), [self] { self->unpause(); });
    };
    if (m_inline)
        m_reply_on.run_here(deliver);
    else
        m_reply_on.post(std::move(deliver));
}

// A body buffer is made once for what the head announced is still to come, not
// grown piece by piece (each growth a copy, and fresh pages to fault in). The
// announcement is the server's word: the buffer is capped by the request's limit
// and by `ceiling`, and one that the body left mostly empty is shrunk before it
// leaves (fit_reserved), so a server that announces more than it sends costs no
// memory beyond the turn.
size_t AsyncTransfer::room_for_body(uint64_t received_before, size_t size, uint64_t ceiling) const
{
    if (!m_announced || *m_announced <= received_before)
        return size;
    uint64_t room = std::min(*m_announced - received_before, ceiling);
    if (m_request.max_body)
        room = std::min(room, *m_request.max_body - std::min(*m_request.max_body, received_before));
    return std::max<size_t>(size, static_cast<size_t>(room));
}

void AsyncTransfer::fit_reserved(std::string& bytes)
{
    if (bytes.capacity() - bytes.size() > std::max<size_t>(bytes.size(), 64 * 1024))
        bytes.shrink_to_fit();
}

// On the strand, outside curl's callbacks.
void AsyncTransfer::unpause()
{
    if (m_state == State::Done || !m_exchange || m_paused_by_consumer || !m_window.resume_now())
        return;
    touch();
    // Going on may deliver what curl held back, inside this call.
    curl_easy_pause(m_exchange->easy(), CURLPAUSE_CONT);
    m_driver.turn_done();
}

int TransferCallbacks::progress(void* self_pointer, curl_off_t, curl_off_t, curl_off_t, curl_off_t sent)
{
    auto* self = static_cast<AsyncTransfer*>(self_pointer);
    auto const now = std::chrono::steady_clock::now();
    auto const value = static_cast<uint64_t>(sent);
    curl_off_t total = -1;
    curl_easy_getinfo(self->m_exchange->easy(), CURLINFO_CONTENT_LENGTH_UPLOAD_T, &total);
    bool const all_sent = total >= 0 && sent >= total;
    if (value == self->m_progress_sent || (now - self->m_progress_at < std::chrono::milliseconds(100) && !all_sent))
        return 0;
    // Activity on the request body counts against the idle limit too.
    self->touch();
    self->m_progress_sent = value;
    self->m_progress_at = now;
    self->hand_back([self = self->shared_from_this(), value] {
        if (self->m_handlers.on_progress)
            self->m_handlers.on_progress(value);
    });
    return 0;
}

} // namespace zephrin::http::detail
