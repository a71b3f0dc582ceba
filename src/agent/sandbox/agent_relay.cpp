#include "agent/sandbox/agent_relay.h"

#include "base/async/clock.h"
#include "base/async/runtime_asio.h"

#include <array>
#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <span>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace zephrin::agent::sandbox {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;

namespace {

    // The agent protocol's own bound on a message (OpenSSH's), both ways: a key list of
    // many keys and a signature fit in it many times over.
    constexpr uint32_t MESSAGE_LIMIT = 256 * 1024;
    // The agent answers one request at a time; a few clients at once are plenty.
    constexpr size_t AGENT_CONNECTION_LIMIT = 16;
    // How long the relay rests when the process has no descriptor to accept with.
    constexpr std::chrono::milliseconds RELAY_ACCEPT_REST { 100 };

    constexpr uint8_t AGENT_FAILURE = 5;
    constexpr uint8_t REQUEST_IDENTITIES = 11;
    constexpr uint8_t SIGN_REQUEST = 13;
    constexpr uint8_t EXTENSION = 27;
    constexpr std::string_view SESSION_BIND = "session-bind@openssh.com";

} // namespace

bool agent_message_passes(std::span<uint8_t const> message)
{
    if (message.empty())
        return false;
    switch (message[0]) {
    case REQUEST_IDENTITIES:
    case SIGN_REQUEST:
        return true;
    case EXTENSION: {
        // The extension's name is a string of the protocol: four bytes of length, then
        // the name; only the one that binds a signature to its ssh session passes.
        if (message.size() < 5)
            return false;
        uint32_t const length = (uint32_t(message[1]) << 24) | (uint32_t(message[2]) << 16)
            | (uint32_t(message[3]) << 8) | uint32_t(message[4]);
        if (length != SESSION_BIND.size() || message.size() < 5 + size_t(length))
            return false;
        return std::string_view(reinterpret_cast<char const*>(message.data() + 5), length) == SESSION_BIND;
    }
    default:
        return false;
    }
}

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
    // The pause after a shortage of descriptors; only on `executor`.
    std::unique_ptr<Timer> rest;

    void accept_next();
};

namespace {

    // One client of the relay. Its messages are read one whole message at a time and
    // judged on their own: what ssh needs to sign in goes to the agent, whose one
    // answer is carried back before the next message is read; anything else (adding,
    // removing or locking keys, other extensions) is answered as a failure here and
    // never reaches the agent. A message past the bound ends the connection.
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
                    self->next_request();
                });
        }

    private:
        // Reads one framed message from `from` into m_message (its length prefix
        // included), then calls `then`.
        template<typename Then> void read_message(local::socket& from, Then then)
        {
            m_message.resize(4);
            asio::async_read(from, asio::buffer(m_message),
                [self = shared_from_this(), &from, then](boost::system::error_code error, size_t) mutable {
                    if (error)
                        return self->close();
                    uint32_t const length = (uint32_t(self->m_message[0]) << 24) | (uint32_t(self->m_message[1]) << 16)
                        | (uint32_t(self->m_message[2]) << 8) | uint32_t(self->m_message[3]);
                    if (length == 0 || length > MESSAGE_LIMIT)
                        return self->close();
                    self->m_message.resize(4 + size_t(length));
                    asio::async_read(from, asio::buffer(self->m_message.data() + 4, length),
                        [self, then](boost::system::error_code body_error, size_t) mutable {
                            if (body_error)
                                return self->close();
                            then();
                        });
                });
        }

        void next_request()
        {
            read_message(m_client, [self = shared_from_this()] {
                auto const body = std::span<uint8_t const>(self->m_message).subspan(4);
                if (!agent_message_passes(body)) {
                    static constexpr std::array<uint8_t, 5> FAILURE { 0, 0, 0, 1, AGENT_FAILURE };
                    return asio::async_write(
                        self->m_client, asio::buffer(FAILURE), [self](boost::system::error_code error, size_t) {
                            if (error)
                                return self->close();
                            self->next_request();
                        });
                }
                asio::async_write(
                    self->m_agent, asio::buffer(self->m_message), [self](boost::system::error_code error, size_t) {
                        if (error)
                            return self->close();
                        self->read_message(self->m_agent, [self] {
                            asio::async_write(self->m_client, asio::buffer(self->m_message),
                                [self](boost::system::error_code write_error, size_t) {
                                    if (write_error)
                                        return self->close();
                                    self->next_request();
                                });
                        });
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
        // The message in flight, either way: one at a time.
        std::vector<uint8_t> m_message;
    };

} // namespace

void AgentRelay::State::accept_next()
{
    auto strand = make_strand_executor(runtime);
    acceptor.async_accept(
        strand, [self = shared_from_this(), strand](boost::system::error_code error, local::socket socket) {
            if (error == asio::error::operation_aborted || !self->acceptor.is_open())
                return;
            if (error == asio::error::no_descriptors || error.value() == ENFILE || error == asio::error::no_buffer_space
                || error == asio::error::no_memory) {
                // The client waits in the queue until a descriptor is free again, rather
                // than the relay asking again at once for as long as the shortage lasts.
                return asio::post(self->executor, [self] {
                    if (!self->acceptor.is_open())
                        return;
                    std::weak_ptr<State> weak = self;
                    self->rest = self->runtime.clock().start_timer(RELAY_ACCEPT_REST, [weak] {
                        if (auto state = weak.lock())
                            asio::post(state->executor, [state] {
                                if (state->acceptor.is_open())
                                    state->accept_next();
                            });
                    });
                });
            }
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
        state->rest.reset();
    });
}

} // namespace zephrin::agent::sandbox
