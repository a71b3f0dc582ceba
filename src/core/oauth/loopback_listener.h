#pragma once

#include "base/error.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zephrin::oauth {

// Waits on 127.0.0.1 for one HTTP request, answers it with a short page and hands on
// the request's full URL. Only the loopback address is bound, so nothing outside the
// machine can reach it. Runs on a thread of its own until a request arrives or it is
// cancelled.
class LoopbackListener {
public:
    using OnRedirect = std::function<void(uint16_t port, std::string url)>;

    // Port 0 takes any free port.
    static ErrorOr<std::shared_ptr<LoopbackListener>> start(uint16_t port, std::string response_page, OnRedirect);
    ~LoopbackListener();

    uint16_t port() const { return m_port; }
    void cancel();

private:
    LoopbackListener() = default;
    void serve();

    int m_socket = -1;
    int m_wake = -1;
    uint16_t m_port = 0;
    std::string m_page;
    OnRedirect m_on_redirect;
    std::atomic<bool> m_done { false };
};

// The request target of an HTTP request head ("GET /callback?code=1 HTTP/1.1" ->
// "/callback?code=1"); nothing when the head is not a request line.
std::optional<std::string> request_target(std::string_view head);

} // namespace zephrin::oauth
