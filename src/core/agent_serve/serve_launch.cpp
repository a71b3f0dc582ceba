/*
 * Starts a local agent server as a child process and finds out when it can be used. The port, the
 * log descriptor and the credentials text, which carries the serve token, must exist before the
 * launch, since the plan holds all three. The launch passes the credentials through standard
 * input, and the readiness wait then looks at the child again and again until it exits, listens or
 * runs out of time. The chosen port is free for anyone between its choice and the server's own
 * bind, so a successful connection is not enough: the listener's socket is traced through /proc to
 * the child or its process group.
 */
#include "core/agent_serve/serve_launch.h"

#include "base/files/fd.h"
#include "base/files/file_read.h"
#include "base/text/random.h"
#include "base/text/unicode.h"
#include "core/agent_serve/sidecar.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zephrin::agent_serve {

namespace {

    // Has 62 characters; the token draw takes 6 bits at a time, so an alphabet of more than 64
    // would have characters that are never drawn.
    constexpr std::string_view TOKEN_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

    uint32_t random_u32()
    {
        uint32_t value = 0;
        fill_random(std::span(reinterpret_cast<unsigned char*>(&value), sizeof value));
        return value;
    }

    sockaddr_in loopback(uint16_t port)
    {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return address;
    }

    // A connection attempt; loopback answers a connect at once, so a look never waits
    // for it. Closed at once when it succeeds.
    bool connect_once(uint16_t port)
    {
        UniqueFd socket_fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!socket_fd)
            return false;
        auto address = loopback(port);
        if (::connect(socket_fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            return true;
        if (errno != EINPROGRESS)
            return false;
        pollfd waiting { socket_fd.get(), POLLOUT, 0 };
        // A zero timeout only asks for the present state: an attempt still pending counts as not
        // ready, and the next look makes a new one.
        if (::poll(&waiting, 1, 0) != 1)
            return false;
        int error = 0;
        socklen_t length = sizeof error;
        // Writable means only that the attempt has ended; SO_ERROR tells a connection (0) from a
        // refusal.
        return ::getsockopt(socket_fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }

    std::optional<std::string> read_small_file(std::filesystem::path const& path)
    {
        // The socket tables of a busy host run to some megabytes, never more.
        auto text = read_file_at_most(path, 64 * 1024 * 1024);
        if (!text)
            return std::nullopt;
        return std::move(*text);
    }

    // The inodes of the sockets listening on the port, from one of /proc/net/tcp{,6}.
    void listening_inodes(std::filesystem::path const& table, uint16_t port, std::set<std::string>& inodes)
    {
        // A table that cannot be read, such as tcp6 on a system without IPv6, adds nothing and is
        // no error.
        auto text = read_small_file(table);
        if (!text)
            return;
        std::istringstream lines(*text);
        std::string line;
        std::getline(lines, line); // the header
        // The table writes ports as four upper-case hex digits: 8080 becomes ":1F90".
        auto port_suffix = fmt::format(":{:04X}", port);
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            // State 0A is LISTEN, so connections already accepted on the same port are left out.
            // Inode 0 names no socket a process could hold.
            if (state == "0A" && local.ends_with(port_suffix) && !inode.empty() && inode != "0")
                inodes.insert(inode);
        }
    }

    bool holds_socket(pid_t pid, std::set<std::string> const& inodes)
    {
        std::error_code error;
        std::filesystem::directory_iterator entries(fmt::format("/proc/{}/fd", pid), error);
        // The process has ended or its descriptors may not be listed: no proof that it holds the
        // socket.
        if (error)
            return false;
        for (auto const& entry : entries) {
            auto target = std::filesystem::read_symlink(entry.path(), error);
            if (error)
                continue;
            auto text = target.string();
            // "socket:[12345]" has 14 characters; dropping 8 in front and 1 at the end leaves the
            // 5 of "12345", the form the table gives.
            if (text.starts_with("socket:[") && text.ends_with("]") && inodes.contains(text.substr(8, text.size() - 9)))
                return true;
        }
        return false;
    }

    // The process group of a process, from field 5 of its stat line.
    std::optional<pid_t> process_group_of(std::string_view pid_text)
    {
        auto text = read_small_file(fmt::format("/proc/{}/stat", pid_text));
        if (!text)
            return std::nullopt;
        // The command name in field 2 may hold spaces and parentheses: read after the last ")".
        auto end = text->rfind(')');
        if (end == std::string::npos)
            return std::nullopt;
        // From "42 (a) b) S 1 40" this leaves " S 1 40": state S, parent 1, group 40.
        std::istringstream fields(text->substr(end + 1));
        std::string state;
        long parent = 0, group = 0;
        if (!(fields >> state >> parent >> group))
            return std::nullopt;
        return static_cast<pid_t>(group);
    }

} // namespace

ErrorOr<uint16_t> allocate_loopback_port()
{
    auto fail = [](int error_number) {
        return make_error(fmt::format("Impossibile allocare una porta locale: {}", os_error_text(error_number)));
    };
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener)
        return fail(errno);
    // Port 0 lets the system choose a free port, which getsockname then reads back.
    auto address = loopback(0);
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return fail(errno);
    socklen_t length = sizeof address;
    if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return fail(errno);
    // The socket closes on return. It never listened or carried a connection, so nothing lingers
    // to hinder the server's bind.
    return ntohs(address.sin_port);
}

std::string agent_serve_token()
{
    std::string token;
    token.reserve(32);
    while (token.size() < 32) {
        // The top 6 bits give 0 to 63. 61 picks "9"; 62 and 63 are thrown away and drawn again,
        // because folding them back with a modulo would favour the first two letters.
        uint32_t index = random_u32() >> 26;
        if (index < TOKEN_ALPHABET.size())
            token += TOKEN_ALPHABET[index];
    }
    return token;
}

std::string credentials_text(ServeCredentials const& credentials)
{
    // Plain json keeps its keys in byte order, which is the order the server expects.
    nlohmann::json message = nlohmann::json::object();
    message["apiKey"] = credentials.api_key;
    message["baseUrl"] = credentials.box_address + "/api/v1";
    message["contextWindow"] = 200000;
    // Present even without an organization, as an empty object.
    message["headers"] = nlohmann::json::object();
    if (credentials.organization_id && !credentials.organization_id->empty())
        message["headers"]["x-organization-id"] = *credentials.organization_id;
    message["maxTokens"] = 32768;
    message["model"] = "default";
    message["serveToken"] = credentials.serve_token;
    // Text that is not valid UTF-8 gets replacement characters; the default handler would throw
    // instead.
    return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

ErrorOr<UniqueFd> open_serve_log(std::filesystem::path const& path)
{
    std::error_code ignored;
    std::filesystem::create_directories(path.parent_path(), ignored);
    int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
    struct stat info { };
    // A missing file needs no emptying. Any other stat failure empties the log, as does a size of
    // exactly 2 MiB or more.
    if (::stat(path.c_str(), &info) != 0 ? errno != ENOENT : static_cast<uint64_t>(info.st_size) >= LOG_RESET_BYTES)
        flags |= O_TRUNC;
    UniqueFd log(::open(path.c_str(), flags, 0600));
    if (!log)
        return make_error(fmt::format("Impossibile creare il log dell'agente: {}", os_error_text(errno)));
    return log;
}

ErrorOr<process::Child> launch_server(ServerLaunchPlan const& plan, std::function<void(pid_t)> const& on_spawned)
{
    process::SpawnOptions options;
    options.program = plan.executable.string();
    // No secret goes into the arguments, which other processes can read from the process list.
    options.arguments = { "serve", "--port", std::to_string(plan.port), "--cwd", plan.cwd, "--credentials-stdin" };
    options.working_directory = std::filesystem::path(plan.cwd);
    options.environment = plan.environment;
    options.stdin_stream = process::Stream::Pipe;
    options.stdout_stream = process::Stream::Descriptor;
    options.stderr_stream = process::Stream::Descriptor;
    options.stdout_descriptor = plan.log_fd;
    // A second descriptor of the same open file, as the error stream gets its own handle.
    UniqueFd error_log(::fcntl(plan.log_fd, F_DUPFD_CLOEXEC, 3));
    if (!error_log)
        return make_error(fmt::format("Impossibile creare il log dell'agente: {}", os_error_text(errno)));
    options.stderr_descriptor = error_log.get();

    auto spawned = process::Child::spawn(options);
    if (!spawned)
        return make_error(spawned.error().with_context("Impossibile avviare l'agente locale: "));
    auto child = std::move(*spawned);
    if (on_spawned)
        on_spawned(child.pid());

    UniqueFd input(child.take_stdin());
    // On a failure the handle goes with it, which reaps the child killed here.
    if (!input) {
        kill_child_tree(child);
        return make_error("Impossibile aprire il canale credenziali dell'agente.");
    }
    auto written = write_all(input.get(), plan.credentials);
    // Closing the pipe is what marks the end of the credentials, as no newline follows them. It
    // happens before the check, so the input is closed on failure too.
    input.reset();
    if (!written) {
        kill_child_tree(child);
        return make_error(
            std::move(written.error()).with_context("Impossibile consegnare le credenziali all'agente: "));
    }
    return child;
}

bool port_served_by(pid_t child_pid, uint16_t port)
{
    std::error_code error;
    if (!std::filesystem::exists("/proc/net/tcp", error))
        return true;
    std::set<std::string> inodes;
    listening_inodes("/proc/net/tcp", port, inodes);
    listening_inodes("/proc/net/tcp6", port, inodes);
    // Nobody listens any more: the listener went away after the connection was made.
    if (inodes.empty())
        return false;
    if (holds_socket(child_pid, inodes))
        return true;
    // A server that hands its socket to a process of its own.
    std::filesystem::directory_iterator processes("/proc", error);
    if (error)
        return false;
    for (auto const& entry : processes) {
        auto name = entry.path().filename().string();
        // Only all-digit names are processes, and stol below needs a number.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // The child leads its own process group, so the group's number equals the child's process
        // id. The group is compared first, which spares listing the descriptors of unrelated
        // processes.
        if (process_group_of(name) == child_pid && holds_socket(static_cast<pid_t>(std::stol(name)), inodes))
            return true;
    }
    return false;
}

namespace {

    ErrorOr<void> early_exit_error(process::ExitStatus const& ended, std::filesystem::path const& log_path)
    {
        std::string log;
        // An unreadable or non-UTF-8 log leaves the excerpt empty; the exit status is still
        // reported.
        if (auto text = read_small_file(log_path); text && unicode::is_valid_utf8(*text))
            log = std::move(*text);
        return make_error(fmt::format("L'agente locale è terminato subito ({}).\n{}", exit_status_text(ended),
            last_lines(log, EARLY_EXIT_LOG_LINES)));
    }

} // namespace

// The clock is held by reference and must outlive the task; the other arguments are taken by
// value, so they last across the waits.
Task<ErrorOr<void>> agent_serve_wait_ready(Clock& clock, std::shared_ptr<process::Child> child, uint16_t port,
    std::filesystem::path log_path, ReadinessTiming timing)
{
    auto deadline = clock.now() + timing.deadline;
    while (true) {
        // Looked at first, so a child that dies early is reported at once instead of after the
        // whole deadline.
        if (auto ended = child->try_wait())
            co_return early_exit_error(*ended, log_path);
        // The /proc search runs only once something answers. A foreign listener does not end the
        // wait; it goes on until the child exits or the deadline passes.
        if (connect_once(port) && port_served_by(child->pid(), port))
            co_return {};
        // Checked after the look, so even a zero deadline gives the child one chance.
        if (clock.now() >= deadline) {
            // The caller awaits the killed child's end before it answers.
            kill_child_tree(*child);
            co_return make_error(TIMEOUT_TEXT);
        }
        (void)co_await delay(clock, timing.interval);
    }
}

std::string exit_code_text(uint32_t code)
{
    if (code & 0x80000000u)
        return fmt::format("exit code: 0x{:x}", code);
    return fmt::format("exit code: {}", code);
}

std::string exit_status_text(process::ExitStatus const& status)
{
    if (status.kind == process::ExitStatus::Kind::Signalled)
        return status.describe();
    // A negative code wraps to its unsigned form: -1 is shown as "exit code: 0xffffffff".
    return exit_code_text(static_cast<uint32_t>(status.code));
}

std::string last_lines(std::string_view text, size_t count)
{
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        // Only a CR that stands before an LF is dropped; one at the end of an unfinished last line
        // stays.
        if (line.ends_with('\r') && end != std::string_view::npos)
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    std::string joined;
    // The comparison keeps the unsigned subtraction from wrapping when there are fewer lines than
    // asked for. For "a\nb\nc\n" and a count of 2 there are 3 lines, so joining starts at index 1
    // and gives "b\nc".
    size_t first = lines.size() > count ? lines.size() - count : 0;
    for (size_t i = first; i < lines.size(); ++i) {
        if (i > first)
            joined += '\n';
        joined += lines[i];
    }
    return joined;
}

} // namespace zephrin::agent_serve
