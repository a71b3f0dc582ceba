#include "shell/single_instance.h"

#include "base/atomic_file.h"
#include "base/fd.h"
#include "base/json.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/strict_json.h"
#include "shell/app.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace zephrin::shell {

namespace {

    constexpr size_t MAX_MESSAGE = 1024 * 1024;
    constexpr timeval PEER_TIMEOUT { 5, 0 };

    std::unexpected<Error> os_failure(std::string_view what, int error_number)
    {
        return make_error(Error::from_errno(what, error_number));
    }

    ErrorOr<sockaddr_un> socket_address(std::filesystem::path const& path)
    {
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::string const& text = path.native();
        if (text.size() >= sizeof address.sun_path)
            return make_error("the single-instance socket path is too long: " + text);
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

    // Reads up to the first line end; nothing on time-out, error or an oversized line.
    std::optional<std::string> read_line(int fd)
    {
        std::string line;
        char buffer[4096];
        while (line.size() <= MAX_MESSAGE) {
            ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return std::nullopt;
            line.append(buffer, static_cast<size_t>(got));
            if (auto end = line.find('\n'); end != std::string::npos) {
                line.resize(end);
                return line;
            }
        }
        return std::nullopt;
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

    ErrorOr<std::filesystem::path> private_folder(std::string_view identifier)
    {
        auto folder = paths::temp_dir() / fmt::format("{}-{}", identifier, ::geteuid());
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
            return os_failure("cannot create " + folder.string(), errno);
        struct stat status { };
        if (::lstat(folder.c_str(), &status) != 0)
            return os_failure("cannot inspect " + folder.string(), errno);
        // The temporary folder is shared: the folder must be ours and closed to others.
        if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() || (status.st_mode & 077) != 0)
            return make_error("the folder " + folder.string() + " is not private to this user");
        return folder;
    }

} // namespace

struct SingleInstance::Shared {
    UniqueFd fd;
    std::filesystem::path socket;
    std::atomic<bool> stopping { false };
    std::thread listener;
};

ErrorOr<std::filesystem::path> SingleInstance::socket_path(std::string_view identifier)
{
    std::filesystem::path folder;
    auto runtime = process::environment_variable("XDG_RUNTIME_DIR");
    if (runtime && runtime->starts_with('/'))
        folder = *runtime;
    else
        folder = TRY(private_folder(identifier));
    return folder / (std::string(identifier) + ".instance");
}

SingleInstance::SingleInstance(UniqueFd fd, std::filesystem::path socket)
    : m_shared(std::make_shared<Shared>())
{
    m_shared->fd = std::move(fd);
    m_shared->socket = std::move(socket);
}

SingleInstance::~SingleInstance()
{
    m_shared->stopping = true;
    // Wakes the listener out of accept().
    ::shutdown(m_shared->fd.get(), SHUT_RDWR);
    if (m_shared->listener.joinable())
        m_shared->listener.join();
    m_shared->fd.reset();
    std::error_code ignored;
    std::filesystem::remove(m_shared->socket, ignored);
}

ErrorOr<std::pair<SingleInstance::Role, std::unique_ptr<SingleInstance>>> SingleInstance::acquire(
    std::filesystem::path const& socket, SecondStart const& start)
{
    sockaddr_un address = TRY(socket_address(socket));

    // Two copies that start at the same moment must not both decide they are first.
    std::filesystem::path lock_path = socket;
    lock_path += ".lock";
    UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!lock)
        return os_failure("cannot open " + lock_path.string(), errno);
    while (::flock(lock.get(), LOCK_EX) != 0) {
        if (errno != EINTR)
            return os_failure("cannot lock " + lock_path.string(), errno);
    }

    UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!client)
        return os_failure("cannot make a socket", errno);
    if (::connect(client.get(), reinterpret_cast<sockaddr const*>(&address), sizeof address) == 0) {
        if (!peer_is_this_user(client.get()))
            return make_error("the single-instance socket " + socket.string() + " belongs to another user");
        ::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &PEER_TIMEOUT, sizeof PEER_TIMEOUT);
        ::setsockopt(client.get(), SOL_SOCKET, SO_SNDTIMEO, &PEER_TIMEOUT, sizeof PEER_TIMEOUT);
        Json message = Json::object();
        message["args"] = start.arguments;
        message["cwd"] = start.working_directory;
        if (!send_all(client.get(), message.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n"))
            return os_failure("cannot hand the start over to the running copy", errno);
        if (!read_line(client.get()))
            return make_error("the running copy did not confirm the hand-over");
        return std::pair { Role::Second, std::unique_ptr<SingleInstance>() };
    }
    if (errno != ECONNREFUSED && errno != ENOENT)
        return os_failure("cannot reach " + socket.string(), errno);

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
    if (::listen(server.get(), 16) != 0)
        return os_failure("cannot listen on " + socket.string(), errno);
    return std::pair { Role::First, std::unique_ptr<SingleInstance>(new SingleInstance(std::move(server), socket)) };
}

void SingleInstance::listen(std::function<void(SecondStart)> deliver)
{
    m_shared->listener = std::thread([shared = m_shared, deliver = std::move(deliver)] {
        while (!shared->stopping) {
            UniqueFd peer(::accept4(shared->fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!peer) {
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                return;
            }
            if (!peer_is_this_user(peer.get()))
                continue;
            ::setsockopt(peer.get(), SOL_SOCKET, SO_RCVTIMEO, &PEER_TIMEOUT, sizeof PEER_TIMEOUT);
            ::setsockopt(peer.get(), SOL_SOCKET, SO_SNDTIMEO, &PEER_TIMEOUT, sizeof PEER_TIMEOUT);
            auto line = read_line(peer.get());
            if (!line)
                continue;
            auto start = parse_start(*line);
            if (!start)
                continue;
            deliver(std::move(*start));
            (void)send_all(peer.get(), "ok\n");
        }
    });
}

ErrorOr<void> register_single_instance(App& app, std::vector<std::string> arguments, SecondStartHandler handler)
{
    auto socket = TRY(SingleInstance::socket_path(app.config().identifier));
    std::error_code error;
    SecondStart start { std::move(arguments), std::filesystem::current_path(error).string() };
    auto [role, instance] = TRY(SingleInstance::acquire(socket, start));
    if (role == SingleInstance::Role::Second) {
        // The running copy has the start now; this one ends here, as a plain exit.
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(0);
    }

    auto shared_handler = std::make_shared<SecondStartHandler>(std::move(handler));
    instance->listen([&app, shared_handler](SecondStart received) {
        app.post_to_ui([&app, shared_handler, received = std::move(received)] { (*shared_handler)(app, received); });
    });
    app.manage(std::shared_ptr<SingleInstance>(std::move(instance)));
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

} // namespace zephrin::shell
