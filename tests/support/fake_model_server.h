#pragma once

#include "support/scripted_http_server.h"

#include <optional>
#include <string>
#include <vector>

namespace zephrin::test_support {

// The scriptable OpenAI-compatible fake of tests/fixtures/fake_model_server.py: queue a
// reply script for the next request, then read back what the client sent.
class FakeModelServer : public ScriptedHttpServer {
public:
    static std::optional<FakeModelServer> start()
    {
        auto server = TestHttpServer::start_script(ZEPHRIN_SOURCE_DIR "/tests/fixtures/fake_model_server.py");
        if (!server)
            return std::nullopt;
        return FakeModelServer(std::move(*server));
    }

    std::string base_url() const { return m_server.url("/v1"); }

    // A stream reply made of these pieces, each sent on its own.
    void stream(std::vector<Json> pieces, std::string path = "/v1/chat/completions") const
    {
        script({ { "path", path }, { "send", std::move(pieces) } });
    }

    // The reply of every chat request that has no script of its own.
    void default_reply(std::string const& content) const
    {
        control(http::Method::Post, "/_default", Json { { "content", content } }.dump());
    }

    void reset() const { control(http::Method::Post, "/_reset", std::string("{}")); }

    // The body of the last request to the path.
    std::string last_body(std::string_view path = "/v1/chat/completions") const
    {
        std::string body;
        for (auto const& request : requests()) {
            if (request["path"].get<std::string>().starts_with(path))
                body = request["body"].get<std::string>();
        }
        return body;
    }

    // "data: {event}\n\n"
    static std::string event(Json const& value) { return "data: " + value.dump() + "\n\n"; }
    static std::string content(std::string const& text, std::optional<std::string> finish = std::nullopt)
    {
        Json choice = { { "index", 0 }, { "delta", { { "content", text } } } };
        choice["finish_reason"] = finish ? Json(*finish) : Json(nullptr);
        return event({ { "choices", Json::array({ choice }) } });
    }
    static std::string finish(std::string const& reason)
    {
        return event({ { "choices",
            Json::array({ { { "index", 0 }, { "delta", Json::object() }, { "finish_reason", reason } } }) } });
    }

private:
    explicit FakeModelServer(TestHttpServer server)
        : ScriptedHttpServer(std::move(server))
    {
    }
};

} // namespace zephrin::test_support
