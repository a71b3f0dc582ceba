#include "agent/sandbox/agent_relay.h"

#include "base/async/runtime_asio.h"

#include <array>
#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <unistd.h>

namespace zephrin::agent::sandbox {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;

namespace {

    // An agent's messages are small (a key list, a signature).
    constexpr size_t AGENT_CHUNK = 16 * 1024;
    // The agent answers one request at a time; a few clients at once are plenty.
    constexpr size_t AGENT_CONNECTION_LIMIT = 16;

} // namespace

struct AgentRelay::State : std::enable_shared_from_this<AgentRelay::State> {
    State(Runtime& runtime, std::filesystem::path agent)
        : runtime(runtime)
        , executor(make_strand_executor(runtime))
        , acceptor(executor)
        , agent(std::move(agent))
    {
    }

    Runtime& runtime;
    asio::any_io_executor executor;
    local::acceptor acceptor;
    std::filesystem::path agent;
    std::atomic<size_t> connections { 0 };

    void accept_next();
};

namespace {

    class AgentConnection : public std::enable_shared_from_this<AgentConnection> {
    public:
        AgentConnection(local::socket client, std::shared_ptr<AgentRelay::State> relay, asio::any_io_executor strand)
            : m_client(std::move(client))
            , m_agent(strand)
            , m_relay(std::move(relay))
        {
            ++m_relay->connections;
        }
        ~AgentConnection() { --m_relay->connections; }

        void start()
        {
            m_agent.async_connect(
                local::endpoint(m_relay->agent.string()), [self = shared_from_this()](boost::system::error_code error) {
                    if (error)
                        return self->close();
                    self->relay(self->m_client, self->m_agent, self->m_up);
                    self->relay(self->m_agent, self->m_client, self->m_down);
                });
        }

    private:
        void relay(local::socket& from, local::socket& to, std::array<char, AGENT_CHUNK>& buffer)
        {
            from.async_read_some(asio::buffer(buffer),
                [self = shared_from_this(), &from, &to, &buffer](boost::system::error_code error, size_t size) {
                    if (error)
                        return self->close();
                    asio::async_write(to, asio::buffer(buffer.data(), size),
                        [self, &from, &to, &buffer](boost::system::error_code write_error, size_t) {
                            if (write_error)
                                return self->close();
                            self->relay(from, to, buffer);
                        });
                });
        }

        void close()
        {
            boost::system::error_code ignored;
            m_client.close(ignored);
            m_agent.close(ignored);
        }

        local::socket m_client;
        local::socket m_agent;
        std::shared_ptr<AgentRelay::State> m_relay;
        std::array<char, AGENT_CHUNK> m_up {};
        std::array<char, AGENT_CHUNK> m_down {};
    };

} // namespace

void AgentRelay::State::accept_next()
{
    auto strand = make_strand_executor(runtime);
    acceptor.async_accept(
        strand, [self = shared_from_this(), strand](boost::system::error_code error, local::socket socket) {
            if (error == asio::error::operation_aborted || !self->acceptor.is_open())
                return;
            if (!error && self->connections.load() < AGENT_CONNECTION_LIMIT)
                std::make_shared<AgentConnection>(std::move(socket), self, strand)->start();
            self->accept_next();
        });
}

ErrorOr<std::shared_ptr<AgentRelay>> AgentRelay::open(
    Runtime& runtime, std::filesystem::path agent, std::filesystem::path path)
{
    auto state = std::make_shared<State>(runtime, std::move(agent));
    if (auto error = open_listening(state->acceptor, local::endpoint(path.string())))
        return std::unexpected(Error::from_errno(fmt::format("the ssh-agent relay {}", path.string()), error.value()));
    asio::post(state->executor, [state] { state->accept_next(); });
    return std::shared_ptr<AgentRelay>(new AgentRelay(std::move(state), std::move(path)));
}

AgentRelay::AgentRelay(std::shared_ptr<State> state, std::filesystem::path path)
    : m_state(std::move(state))
    , m_path(std::move(path))
{
}

AgentRelay::~AgentRelay()
{
    ::unlink(m_path.c_str());
    asio::post(m_state->executor, [state = m_state] {
        boost::system::error_code ignored;
        state->acceptor.close(ignored);
    });
}

} // namespace zephrin::agent::sandbox
