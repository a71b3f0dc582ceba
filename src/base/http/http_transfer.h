#pragma once

// One request of the runtime, from its first hop to its completion. Only the HTTP
// client's own .cpp files include this header.

#include "base/http/http_driver.h"
#include "base/http/http_stream_window.h"

#include <chrono>

namespace zephrin::http::detail {

// The curl callbacks of a transfer that reach into it (http_response_reader.cpp).
struct TransferCallbacks {
    // curl's progress of the request body; the arguments are curl_off_t.
    static int progress(void* self_pointer, int64_t, int64_t, int64_t, int64_t sent);
};

// One request, from its first hop to its completion. Lives on the driver's strand;
// only its handlers run on the caller's sequence. Held by the driver while a hop is
// in the multi handle, and by the tasks posted for it.
class AsyncTransfer final : public std::enable_shared_from_this<AsyncTransfer> {
public:
    enum class State {
        Running, // a hop is in the multi handle (or about to join it)
        Done, // the completion has been posted; nothing more happens
    };

    AsyncTransfer(Driver& driver, Request request, Hop hop, std::shared_ptr<ClientShared const> client,
        Sequence reply_on, Completion completion, Handlers handlers);

    ~AsyncTransfer() { --*m_counter; }

    RequestHandle handle() { return RequestHandle(weak_from_this()); }

    // On the strand.
    void begin_hop();

    // On the thread that started the request, holding the driver's gate: the first hop
    // begins here when its first turn of curl only sends on a connection (or opens one
    // without blocking): curl is set up, the hop is plain http and needs no name looked
    // up. Anything else (loading libcurl, a look-up, a TLS handshake) stays on the
    // client's thread. False when the hop has not begun.
    bool begin_here();

    // On the strand: the hop's names are looked up one after the other, each by the
    // runtime's resolver, then the hop joins the multi handle with their answers.
    void look_up_next(size_t index);

    void looked_up(size_t index, ErrorOr<std::vector<std::string>> answer);

    // The proxy's name, not the address's, failed: also when no name server answered
    // in time, which is the proxy's failure and no server's silence.
    static Error failed_look_up(LookUp const& name, Error error);

    // On the strand, once the hop's names are known: the hop joins the multi handle
    // when its host has room, or waits for it within its time limit.
    void ask_for_room();

    // On the strand: the driver took room for the waiting hop.
    void room_given();

    // On the strand: the hop leaves the queue for room, or gives back what it held.
    void release_room();

    // A look-up and a wait for room count against the connection's time limit and
    // the exchange's, as libcurl's own look-up would.
    std::chrono::milliseconds lookup_limit() const;

    // The hop's easy handle is made once its names are known, so a request waiting for
    // its turn to look a name up holds no more than its own record.
    void join_multi();

    // On the strand, when curl has ended the hop.
    void hop_done(int result);

    // On the strand.
    void finish(ErrorOr<Response> result);

    // Any thread.
    void cancel();
    void pause() { m_paused_by_consumer = true; }
    void resume();

    // When the runtime shuts down with the request in flight: its completion never
    // runs, and the curl and asio objects go while their owners still exist.
    void abandon();

private:
    class HopExchange final : public Exchange {
    public:
        explicit HopExchange(AsyncTransfer& transfer)
            : m_transfer(transfer)
        {
        }

    private:
        bool on_head_complete() override { return m_transfer.on_head_complete(); }
        size_t on_body(char const* data, size_t size) override { return m_transfer.on_body(data, size); }
        AsyncTransfer& m_transfer;
    };

    void remove_from_multi();

    // Inside curl's header callback.
    bool on_head_complete();

    // Inside curl's write callback.
    size_t on_body(char const* data, size_t size);

    // A task for the caller's sequence: posted to it, or when the caller's sequence is
    // the driver's own, run now on this thread, with no hand-off to another.
    void hand_back(std::function<void()> task);

public:
    // On the strand, after a turn of curl: what the turn received goes to the consumer.
    void post_unposted();

private:
    // A body buffer is made once for what the head announced is still to come, not
    // grown piece by piece (each growth a copy, and fresh pages to fault in). The
    // announcement is the server's word: the buffer is capped by the request's limit
    // and by `ceiling`, and one that the body left mostly empty is shrunk before it
    // leaves (fit_reserved), so a server that announces more than it sends costs no
    // memory beyond the turn.
    size_t room_for_body(uint64_t received_before, size_t size, uint64_t ceiling) const;
    static void fit_reserved(std::string& bytes);

    // On the strand, outside curl's callbacks.
    void unpause();

    // curl's progress callback (http_response_reader.cpp).
    friend struct TransferCallbacks;

    // Restarts the idle limit: data arrived, or the request is waiting again.
    void touch();

    void arm_idle(std::chrono::steady_clock::time_point when);

    Driver& m_driver;
    std::shared_ptr<std::atomic<size_t>> m_counter;
    Request m_request;
    Hop m_hop;
    std::shared_ptr<ClientShared const> m_client;
    std::shared_ptr<RootCertificates const> m_extra_roots;
    std::shared_ptr<RootCertificates const> m_request_roots;
    Sequence m_reply_on;
    Completion m_completion;
    Handlers m_handlers;

    State m_state = State::Running;
    std::unique_ptr<HopExchange> m_exchange;
    bool m_in_multi = false;
    // The look-up of the hop's names in progress (the resolver's id), 0 for none.
    uint64_t m_lookup = 0;
    // Which of m_look_ups it is.
    size_t m_looking_up = 0;
    std::vector<std::string> m_answers;
    ProxyChoice m_proxy;
    std::vector<LookUp> m_look_ups;
    std::chrono::steady_clock::time_point m_hop_began;
    // The hop's host as room is counted, whether it holds room, and its place in the
    // queue while it waits for room.
    std::string m_room_host;
    bool m_holds_room = false;
    std::optional<Driver::RoomAdmission::Waiters::iterator> m_room_waiter;
    std::optional<asio::steady_timer> m_room_timer;
    bool m_next_hop = false;
    std::optional<Error> m_refusal;
    std::string m_body;
    uint64_t m_received = 0;
    // The body's length as the final response's head announced it, if it did.
    std::optional<uint64_t> m_announced;

    // Bytes handed to on_chunk whose handler has not returned.
    StreamWindow m_window { STREAM_WINDOW };
    // Body bytes of the current turn of curl, posted to the consumer when it ends.
    std::string m_unposted;
    // Whether the caller's sequence is the driver's (hand_back()).
    bool const m_inline;
    std::atomic<bool> m_paused_by_consumer { false };

    std::optional<asio::steady_timer> m_idle_timer;
    std::chrono::steady_clock::time_point m_idle_deadline;
    bool m_idle_armed = false;

    uint64_t m_progress_sent = 0;
    std::chrono::steady_clock::time_point m_progress_at;

    // The driver hands room out to the waiting transfers (hand_out_room).
    friend class Driver;
};

} // namespace zephrin::http::detail
