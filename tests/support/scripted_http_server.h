#pragma once

#include "base/json/json.h"
#include "support/http_fetch.h"
#include "support/http_test_server.h"

#include <optional>
#include <string>

namespace zephrin::test_support {

// The launcher of a scriptable fixture built on tests/fixtures/scripted_http_server.py:
// queue reply scripts, then read back what the client sent. A fixture's own class derives
// from it for its addresses and reply shapes.
class ScriptedHttpServer {
public:
    void script(Json const& reply) const { control(http::Method::Post, "/_script", reply.dump()); }

    Json requests() const { return Json::parse(control(http::Method::Get, "/_requests", std::nullopt)); }

protected:
    explicit ScriptedHttpServer(TestHttpServer server)
        : m_server(std::move(server))
    {
    }

    // Talks to a control endpoint; "null" when the fixture does not answer.
    std::string control(http::Method method, std::string const& path, std::optional<std::string> body) const
    {
        http::Request request;
        request.method = method;
        request.url = m_server.url(path);
        request.body = std::move(body);
        auto response = fetch_to_end(std::move(request));
        return response ? response->body : std::string("null");
    }

    TestHttpServer m_server;
};

} // namespace zephrin::test_support
