/*
 * Sets up the state a Client shares with its requests and reads settings back from it; a client
 * without extra roots counts zero of them.
 */
#include "base/http/http_client.h"

#include "base/http/http_exchange.h"

namespace zephrin::http {

using namespace detail;

Client::Client(Options options)
    : m_shared(std::make_shared<Shared>(std::move(options.default_headers), std::move(options.extra_root_certificates)))
{
}

Client::~Client() = default;

std::vector<Header> const& Client::default_headers() const { return m_shared->default_headers; }

size_t Client::extra_root_count() const { return m_shared->roots ? m_shared->roots->size() : 0; }

} // namespace zephrin::http
