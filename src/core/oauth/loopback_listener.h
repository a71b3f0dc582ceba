#pragma once

#include "base/error.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zephrin {
class Runtime;
}

namespace zephrin::oauth {

// Waits on 127.0.0.1 for one HTTP request, answers it with a short page and hands on
// the request's full URL. Only the loopback address is bound, so nothing outside the
// machine can reach it. Its socket and its clients are served on a strand of the
// runtime's workers, clients side by side, so one that never finishes its request
// holds nothing up; `on_redirect` runs there. Waiting connections keep the listener
// alive until it is cancelled (any thread) or the runtime shuts down.
class LoopbackListener : public std::enable_shared_from_this<LoopbackListener> {
public:
    using OnRedirect = std::function<void(uint16_t port, std::string url)>;

    // Port 0 takes any free port.
    static ErrorOr<std::shared_ptr<LoopbackListener>> start(
        Runtime&, uint16_t port, std::string response_page, OnRedirect);
    ~LoopbackListener();

    uint16_t port() const { return m_port; }
    void cancel();

private:
    struct Io;
    struct Client;
    LoopbackListener() = default;
    void accept_next();
    void read_head(std::shared_ptr<Client>);
    void answer(std::shared_ptr<Client>);

    std::unique_ptr<Io> m_io;
    int m_socket = -1;
    uint16_t m_port = 0;
    std::string m_page;
    OnRedirect m_on_redirect;
    // Set once, by cancel() or by the redirect, from then on nothing is handed on.
    std::atomic<bool> m_done { false };
};

// The request target of an HTTP request head ("GET /callback?code=1 HTTP/1.1" ->
// "/callback?code=1"); nothing when the head is not a request line.
std::optional<std::string> request_target(std::string_view head);

} // namespace zephrin::oauth
