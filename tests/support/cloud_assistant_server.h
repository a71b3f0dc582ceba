#pragma once

#include "support/scripted_http_server.h"

#include <optional>
#include <string>
#include <vector>

namespace zephrin::test_support {

// The appliance stand-in of tests/fixtures/cloud_assistant_server.py: queue the replies
// of the next chat requests, then read back what the client sent.
class CloudAssistantServer : public ScriptedHttpServer {
public:
    static std::optional<CloudAssistantServer> start()
    {
        auto server = TestHttpServer::start_script(ZEPHRIN_SOURCE_DIR "/tests/fixtures/cloud_assistant_server.py");
        if (!server)
            return std::nullopt;
        return CloudAssistantServer(std::move(*server));
    }

    // What the tool is configured with: the model endpoint's base, which the tool cuts
    // back to the appliance address.
    std::string base_url() const { return m_server.url("/api/v1"); }
    std::string address() const { return m_server.url(""); }

    void default_reply(Json const& reply) const { control(http::Method::Post, "/_default", reply.dump()); }

    // A stream reply of these chunks, each sent as one event in a piece of its own.
    void stream(std::vector<Json> const& chunks) const { script({ { "send", items(chunks) } }); }

    static Json items(std::vector<Json> const& chunks)
    {
        Json list = Json::array();
        for (auto const& chunk : chunks)
            list.push_back(chunk.is_object() ? Json { { "chunk", chunk } } : chunk);
        return list;
    }

private:
    explicit CloudAssistantServer(TestHttpServer server)
        : ScriptedHttpServer(std::move(server))
    {
    }
};

} // namespace zephrin::test_support
