#pragma once

#include "base/error.h"
#include "base/http/http_async.h"
#include "base/http/http_client.h"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The agent's one HTTP client: the model list, the streamed chat completions, token
// counting and the cloud assistant all go through it. It names itself with a fixed user
// agent and trusts, beside the system's roots, the certificates of the PEM bundles that
// the environment or the agent's configuration folders name.
namespace zephrin::agent {

constexpr std::string_view AGENT_USER_AGENT = "tavo-agent/0.1.0";

// A bundle larger than this is not read.
constexpr uintmax_t CA_BUNDLE_SIZE_LIMIT = 2 * 1024 * 1024;

// The shared client, built on first use from the environment and the files as they are
// then. It is kept while something holds it (agent_http_client_hold): every agent hub
// does, so its connections and parsed roots go with the last hub, and the next use
// builds it again from the bundles as they are then. With no hold, each use builds a
// client that lives as long as the caller and its requests keep it. Any thread; the
// first caller builds it and the others wait for that build.
std::shared_ptr<http::Client const> agent_http_client();

// Keeps the shared client, once built, while the handle lives. Any thread.
[[nodiscard]] std::shared_ptr<void> agent_http_client_hold();

// A new client from the environment and the files as they are now.
std::unique_ptr<http::Client> agent_http_client_build();

// The bundle files in the order they are tried, each once: TAVO_CA_BUNDLE,
// NODE_EXTRA_CA_CERTS, SSL_CERT_FILE, VELTRIX_CA_BUNDLE (trimmed, blank ones passed
// over), then "trusted-ca-bundle.pem" and "system-ca-bundle.pem" of each configuration
// folder.
std::vector<std::filesystem::path> agent_ca_bundle_candidates();

// The certificates of one bundle file as PEM: none when the file is missing, not a
// regular file, larger than the limit, unreadable or holds a certificate that cannot
// be decoded.
std::string read_ca_bundle(std::filesystem::path const&);

// How an HTTP failure is reported to the model and the user.
std::string http_error_text(Error const&);

// The handlers of a streamed model reply: the head's status goes to `status` and each
// piece of the body to `piece`, for as long as the reply is alive; a reply already gone
// hears nothing more, so the exchange never keeps it alive.
template<typename Reply>
http::Handlers streamed_reply_handlers(
    std::weak_ptr<Reply> const& reply, int Reply::*status, void (Reply::*piece)(std::string_view))
{
    http::Handlers handlers;
    handlers.on_head = [reply, status](http::ResponseHead const& head) {
        if (auto self = reply.lock())
            (*self).*status = head.status;
    };
    handlers.on_chunk = [reply, piece](std::string chunk) {
        if (auto self = reply.lock())
            ((*self).*piece)(chunk);
    };
    return handlers;
}

} // namespace zephrin::agent
