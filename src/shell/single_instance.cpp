#include "shell/single_instance.h"

#include "base/async/runtime_asio.h"
#include "base/console.h"
#include "base/files/atomic_file.h"
#include "base/files/fd.h"
#include "base/files/paths.h"
#include "base/json/json.h"
#include "base/json/strict_json.h"
#include "base/process/process.h"
#include "shell/app.h"

#include <array>
#include <atomic>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace zephrin::shell {

namespace {

    constexpr size_t MAX_MESSAGE = 1024 * 1024;
    // How long a second start waits for the running copy's answer, and the running
    // copy for a connection's start.
    constexpr timeval PEER_TIMEOUT { 5, 0 };
    constexpr auto PEER_TIME_LIMIT = std::chrono::seconds(5);
    constexpr auto ACCEPT_RETRY_DELAY = std::chrono::milliseconds(100);
    constexpr int MAX_WAITING_PEERS = 64;
    constexpr int LISTEN_BACKLOG = 16;
    // Each copy that refuses has given its socket up, so a start meets another one only
    // when copies keep starting and ending around it.
    constexpr int HAND_OVER_ATTEMPTS = 8;

    std::unexpected<Error> os_failure(std::string_view what, int error_number)
    {
        return make_error(Error::from_errno(what, error_number));
    }

    // The address of the socket at `path`. A path longer than a socket address holds
    // (a deep home) is reached through a descriptor of its folder, which `folder` keeps
    // open while the address is used: "/proc/self/fd/N/name" names the same file for
    // bind and connect.
    ErrorOr<sockaddr_un> socket_address(std::filesystem::path const& path, UniqueFd& folder)
    {
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::string text = path.native();
        if (text.size() >= sizeof address.sun_path) {
            folder.reset(::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (!folder)
                return os_failure("cannot open the folder of " + path.string(), errno);
            text = fmt::format("/proc/self/fd/{}/{}", folder.get(), path.filename().native());
        }
        if (text.size() >= sizeof address.sun_path)
            return make_error("the single-instance socket path is too long: " + path.native());
        std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
        return address;
    }

    bool peer_is_this_user(int fd)
    {
        ucred credentials {};
        socklen_t length = sizeof credentials;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
            return false;
        return credentials.uid == ::geteuid();
    }

    bool send_all(int fd, std::string_view data)
    {
        while (!data.empty()) {
            ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent <= 0)
                return false;
            data.remove_prefix(static_cast<size_t>(sent));
        }
        return true;
    }

    // The running copy's reply, up to its line end; a reply that does not come in time
    // fails as a Timeout.
    ErrorOr<std::string> read_reply(int fd)
    {
        std::string line;
        char buffer[256];
        while (line.size() <= MAX_MESSAGE) {
            ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return make_error("the running copy did not answer in time", ErrorKind::Timeout);
            if (got < 0)
                return make_error(Error::from_errno("cannot read the running copy's reply", errno));
            if (got == 0)
                return make_error("the running copy closed the connection", ErrorKind::Protocol);
            line.append(buffer, static_cast<size_t>(got));
            if (auto end = line.find('\n'); end != std::string::npos) {
                line.resize(end);
                return line;
            }
        }
        return make_error("the running copy's reply is too long", ErrorKind::Protocol);
    }

    std::optional<SecondStart> parse_start(std::string const& text)
    {
        // From another process: read with the nesting limit, so a hostile message
        // cannot exhaust the stack.
        auto parsed = json::parse_text(text);
        if (!parsed || !parsed->is_object())
            return std::nullopt;
        Json const& message = *parsed;
        SecondStart start;
        if (auto args = message.find("args"); args != message.end() && args->is_array()) {
            for (auto const& argument : *args) {
                if (argument.is_string())
                    start.arguments.push_back(argument.get<std::string>());
            }
        }
        if (auto cwd = message.find("cwd"); cwd != message.end() && cwd->is_string())
            start.working_directory = cwd->get<std::string>();
        return start;
    }

    // The program's cache folder, made private (0700, every folder made on the way
    // too), which must be a folder of this user's, not a link. Only this user can make
    // entries in it, unlike a fixed name in the shared temporary folder, which any
    // other user could take first.
    ErrorOr<std::filesystem::path> private_folder(std::string_view identifier)
    {
        auto folder = paths::AppFolders { std::string(identifier) }.cache();
        if (!folder.is_absolute())
            return make_error("cannot find the cache folder for the single-instance socket");
        struct stat status { };
        if (::lstat(folder.c_str(), &status) == 0 && (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid()))
            return make_error("the folder " + folder.string() + " is not private to this user");
        if (auto made = create_private_folders(folder); !made)
            return make_error(std::move(made).error().with_context("cannot create " + folder.string() + ": "));
        if (::lstat(folder.c_str(), &status) != 0)
            return os_failure("cannot inspect " + folder.string(), errno);
        if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() || (status.st_mode & 077) != 0)
            return make_error("the folder " + folder.string() + " is not private to this user");
        return folder;
    }

} // namespace

struct HandOver::State {
    std::mutex mutex;
    bool stopped = false;
    std::filesystem::path socket;
    // The socket file this copy made, so the copy never removes another's.
    dev_t device = 0;
    ino_t inode = 0;
    // A second descriptor of the listening socket, to shut it down from any thread
    // whatever the listener is doing; the socket itself belongs to the listener.
    UniqueFd listening;

    void stop()
    {
        std::lock_guard lock(mutex);
        if (stopped)
            return;
        stopped = true;
        // The name first, while this copy still accepts: no other start removes it
        // while its connects succeed. Then later connects are refused; the listener
        // closes the socket when it next wakes, which resets the connections queued.
        struct stat status { };
        if (::lstat(socket.c_str(), &status) == 0 && status.st_dev == device && status.st_ino == inode)
            ::unlink(socket.c_str());
        if (listening)
            ::shutdown(listening.get(), SHUT_RDWR);
        listening.reset();
    }

    bool is_stopped()
    {
        std::lock_guard lock(mutex);
        return stopped;
    }
};

HandOver::HandOver(UniqueFd peer, std::shared_ptr<State> state)
    : m_peer(std::move(peer))
    , m_state(std::move(state))
{
}

HandOver::HandOver(HandOver&&) noexcept = default;

HandOver& HandOver::operator=(HandOver&& other) noexcept
{
    if (this != &other) {
        if (m_peer)
            refuse();
        m_peer = std::move(other.m_peer);
        m_state = std::move(other.m_state);
    }
    return *this;
}

HandOver::~HandOver()
{
    if (m_peer)
        refuse();
}

void HandOver::accept() { answer("ok\n"); }

void HandOver::refuse()
{
    if (m_state)
        m_state->stop();
    answer("ending\n");
}

bool HandOver::copy_is_ending() const { return m_state && m_state->is_stopped(); }

void HandOver::answer(std::string_view reply)
{
    if (!m_peer)
        return;
    // A few bytes into an empty socket buffer: never blocks.
    (void)::send(m_peer.get(), reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    m_peer.reset();
}

// The accepting side, on a strand of the runtime: the acceptor, and a reader per
// connection with its own deadline. Handlers hold it; the runtime's shutdown drops them.
struct SingleInstance::Listener : std::enable_shared_from_this<SingleInstance::Listener> {
    using Protocol = boost::asio::local::stream_protocol;

    // One connection until its start is read whole, it ends, or its time runs out.
    struct Peer {
        Peer(boost::asio::any_io_executor const& strand, std::shared_ptr<std::atomic<int>> reading)
            : socket(strand)
            , deadline(strand)
            , m_reading(std::move(reading))
        {
            ++*m_reading;
        }
        ~Peer() { --*m_reading; }
        Peer(Peer const&) = delete;
        Peer& operator=(Peer const&) = delete;

        Protocol::socket socket;
        boost::asio::steady_timer deadline;
        std::string line;
        std::array<char, 4096> buffer {};

    private:
        std::shared_ptr<std::atomic<int>> m_reading;
    };

    Listener(boost::asio::any_io_executor strand_, std::shared_ptr<HandOver::State> state_,
        std::function<void(SecondStart, HandOver)> deliver_)
        : strand(std::move(strand_))
        , acceptor(strand)
        , retry(strand)
        , state(std::move(state_))
        , deliver(std::move(deliver_))
    {
    }

    boost::asio::any_io_executor strand;
    Protocol::acceptor acceptor;
    boost::asio::steady_timer retry;
    std::shared_ptr<HandOver::State> state;
    std::function<void(SecondStart, HandOver)> deliver;
    std::shared_ptr<std::atomic<int>> reading = std::make_shared<std::atomic<int>>(0);

    void accept_next()
    {
        auto peer = std::make_shared<Peer>(strand, reading);
        acceptor.async_accept(peer->socket, [self = shared_from_this(), peer](boost::system::error_code error) {
            if (self->state->is_stopped()) {
                // The copy is ending: this connection is closed unanswered, and those
                // still queued are reset with the socket; each such start tries again.
                boost::system::error_code ignored;
                self->acceptor.close(ignored);
                return;
            }
            if (error) {
                if (error == boost::asio::error::operation_aborted || error == boost::asio::error::bad_descriptor)
                    return;
                // Out of descriptors, or a connection reset while queued: the next
                // accept a moment later, so a lasting failure never spins.
                self->retry.expires_after(ACCEPT_RETRY_DELAY);
                self->retry.async_wait([self](boost::system::error_code waited) {
                    if (!waited)
                        self->accept_next();
                });
                return;
            }
            self->accept_next();
            // Another account's connection, or more waiting peers than any real run of
            // starts makes, is closed at once.
            if (!peer_is_this_user(peer->socket.native_handle()) || *self->reading > MAX_WAITING_PEERS)
                return;
            self->read(peer);
        });
    }

    void read(std::shared_ptr<Peer> const& peer)
    {
        peer->deadline.expires_after(PEER_TIME_LIMIT);
        peer->deadline.async_wait([peer](boost::system::error_code error) {
            if (!error) {
                boost::system::error_code ignored;
                peer->socket.close(ignored);
            }
        });
        read_more(peer);
    }

    void read_more(std::shared_ptr<Peer> const& peer)
    {
        peer->socket.async_read_some(boost::asio::buffer(peer->buffer),
            [self = shared_from_this(), peer](boost::system::error_code error, size_t got) {
                if (error) {
                    peer->deadline.cancel();
                    return;
                }
                peer->line.append(peer->buffer.data(), got);
                auto end = peer->line.find('\n');
                if (end == std::string::npos) {
                    if (peer->line.size() > MAX_MESSAGE) {
                        peer->deadline.cancel();
                        return;
                    }
                    self->read_more(peer);
                    return;
                }
                peer->deadline.cancel();
                peer->line.resize(end);
                self->received(*peer);
            });
    }

    void received(Peer& peer)
    {
        auto start = parse_start(peer.line);
        if (!start)
            return;
        boost::system::error_code error;
        UniqueFd fd(peer.socket.release(error));
        if (error || !fd)
            return;
        // Unanswered, it is refused as it goes.
        HandOver hand_over(std::move(fd), state);
        if (hand_over.copy_is_ending())
            return;
        deliver(std::move(*start), std::move(hand_over));
    }
};

ErrorOr<std::filesystem::path> SingleInstance::socket_path(std::string_view identifier)
{
    auto runtime = process::environment_variable("XDG_RUNTIME_DIR");
    if (runtime && runtime->starts_with('/'))
        return std::filesystem::path(*runtime) / (std::string(identifier) + ".instance");
    // The folder already names the program.
    return TRY(private_folder(identifier)) / "instance";
}

SingleInstance::SingleInstance(UniqueFd fd, std::shared_ptr<HandOver::State> state)
    : m_fd(std::move(fd))
    , m_state(std::move(state))
{
}

SingleInstance::~SingleInstance() { stop(); }

void SingleInstance::stop() { m_state->stop(); }

ErrorOr<std::pair<SingleInstance::Role, std::unique_ptr<SingleInstance>>> SingleInstance::acquire(
    std::filesystem::path const& socket, SecondStart const& start)
{
    UniqueFd folder;
    sockaddr_un address = TRY(socket_address(socket, folder));

    // Two copies that start at the same moment must not both decide they are first.
    std::filesystem::path lock_path = socket;
    lock_path += ".lock";
    UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock)
        return os_failure("cannot open " + lock_path.string(), errno);
    while (::flock(lock.get(), LOCK_EX) != 0) {
        if (errno != EINTR)
            return os_failure("cannot lock " + lock_path.string(), errno);
    }

    Json message = Json::object();
    message["args"] = start.arguments;
    message["cwd"] = start.working_directory;
    std::string const line = message.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    for (int attempt = 1;; ++attempt) {
        UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!client)
            return os_failure("cannot make a socket", errno);
        if (::connect(client.get(), reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0) {
            if (errno != ECONNREFUSED && errno != ENOENT)
                return os_failure("cannot reach " + socket.string(), errno);
            break;
        }
        if (!peer_is_this_user(client.get()))
            return make_error("the single-instance socket " + socket.string() + " belongs to another user");
        ::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &PEER_TIMEOUT, sizeof PEER_TIMEOUT);
        ::setsockopt(client.get(), SOL_SOCKET, SO_SNDTIMEO, &PEER_TIMEOUT, sizeof PEER_TIMEOUT);
        if (send_all(client.get(), line)) {
            auto reply = read_reply(client.get());
            if (reply && *reply == "ok")
                return std::pair { Role::Second, std::unique_ptr<SingleInstance>() };
            if (!reply && reply.error().kind == ErrorKind::Timeout)
                return make_error("the running copy did not confirm the hand-over");
        } else if (errno != EPIPE && errno != ECONNRESET) {
            return os_failure("cannot hand the start over to the running copy", errno);
        }
        // Refused, or closed without an answer: that copy is ending, and it gave the
        // socket up before it answered, so the next try finds the next copy or none.
        if (attempt == HAND_OVER_ATTEMPTS)
            return make_error("the running copy did not confirm the hand-over");
    }

    // No copy listens: whatever socket file is left belongs to one that has ended.
    ::unlink(socket.c_str());
    UniqueFd server(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!server)
        return os_failure("cannot make a socket", errno);
    mode_t old_mask = ::umask(077);
    int bound = ::bind(server.get(), reinterpret_cast<sockaddr const*>(&address), sizeof address);
    int bind_error = errno;
    ::umask(old_mask);
    if (bound != 0)
        return os_failure("cannot bind " + socket.string(), bind_error);
    if (::listen(server.get(), LISTEN_BACKLOG) != 0)
        return os_failure("cannot listen on " + socket.string(), errno);
    auto state = std::make_shared<HandOver::State>();
    state->socket = socket;
    struct stat status { };
    if (::lstat(socket.c_str(), &status) != 0)
        return os_failure("cannot inspect " + socket.string(), errno);
    state->device = status.st_dev;
    state->inode = status.st_ino;
    state->listening.reset(::fcntl(server.get(), F_DUPFD_CLOEXEC, 0));
    if (!state->listening)
        return os_failure("cannot duplicate the socket of " + socket.string(), errno);
    return std::pair { Role::First, std::unique_ptr<SingleInstance>(new SingleInstance(std::move(server), state)) };
}

void SingleInstance::listen(Runtime& runtime, std::function<void(SecondStart, HandOver)> deliver)
{
    VERIFY(m_fd && !m_listener);
    m_listener = std::make_shared<Listener>(make_strand_executor(runtime), m_state, std::move(deliver));
    boost::system::error_code error;
    m_listener->acceptor.assign(Listener::Protocol(), m_fd.get(), error);
    if (error) {
        // Later starts then wait out their time and fail; this copy runs on.
        log::print_line(stderr, "cannot serve later starts: " + error.message());
        return;
    }
    (void)m_fd.release();
    boost::asio::post(m_listener->strand, [listener = m_listener] { listener->accept_next(); });
}

ErrorOr<void> register_single_instance(App& app, std::vector<std::string> arguments, SecondStartHandler handler)
{
    auto socket = TRY(SingleInstance::socket_path(app.config().identifier));
    std::error_code error;
    SecondStart start { std::move(arguments), std::filesystem::current_path(error).string() };
    auto [role, acquired] = TRY(SingleInstance::acquire(socket, start));
    if (role == SingleInstance::Role::Second) {
        // The running copy has the start now; this one ends here, as a plain exit.
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(0);
    }

    std::shared_ptr<SingleInstance> instance(std::move(acquired));
    auto shared_handler = std::make_shared<SecondStartHandler>(std::move(handler));
    instance->listen(app.runtime(), [&app, shared_handler](SecondStart received, HandOver hand_over) {
        auto answer = std::make_shared<HandOver>(std::move(hand_over));
        app.post_to_ui([&app, shared_handler, received = std::move(received), answer] {
            // The exit came first: this copy will not be there to act on the start.
            if (answer->copy_is_ending())
                return answer->refuse();
            (*shared_handler)(app, received);
            answer->accept();
        });
    });
    app.manage(std::move(instance));
    app.add_control("second_start", [&app, shared_handler](Json const& line) -> ErrorOr<Json> {
        SecondStart received;
        if (auto args = line.find("args"); args != line.end()) {
            if (!args->is_array())
                return make_error("\"args\" must be a list of texts");
            for (auto const& argument : *args) {
                if (!argument.is_string())
                    return make_error("\"args\" must be a list of texts");
                received.arguments.push_back(argument.get<std::string>());
            }
        }
        if (auto cwd = line.find("cwd"); cwd != line.end() && cwd->is_string())
            received.working_directory = cwd->get<std::string>();
        (*shared_handler)(app, received);
        return Json();
    });
    return {};
}

void refuse_later_starts(App& app)
{
    if (auto instance = app.state<SingleInstance>())
        instance->stop();
}

} // namespace zephrin::shell
