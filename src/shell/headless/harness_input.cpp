#include "shell/headless/harness_input.h"

#include "base/log.h"
#include "shell/headless/harness_output.h"

#include <array>
#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <utility>

namespace zephrin::shell {

std::optional<BridgeMessage> read_harness_line(std::string_view text, HarnessOutput& output)
{
    auto message = read_bridge_message(text);
    if (message)
        return std::move(*message);
    OrderedJson line = OrderedJson::object();
    if (auto id = id_of_too_deep_message(text)) {
        // The caller waits on this id: refuse the call itself with the reader's text.
        line["id"] = std::move(*id);
        line["err"] = message.error().message;
    } else {
        line["id"] = nullptr;
        line["err"] = message.error().kind == ErrorKind::InvalidInput ? message.error().message
                                                                      : "the harness line is not a JSON object";
    }
    output.write(line);
    return std::nullopt;
}

ErrorOr<std::unique_ptr<HarnessInput>> HarnessInput::start(int fd, Handlers handlers)
{
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
    if (!wake)
        return std::unexpected(Error::from_errno("cannot make the harness input's wake-up descriptor", errno));
    std::unique_ptr<HarnessInput> input(new HarnessInput(fd, std::move(wake), std::move(handlers)));
    input->m_thread = std::thread([raw = input.get()] { raw->read_lines(); });
    return input;
}

HarnessInput::HarnessInput(int fd, UniqueFd wake, Handlers handlers)
    : m_fd(fd)
    , m_wake(std::move(wake))
    , m_handlers(std::move(handlers))
{
}

HarnessInput::~HarnessInput() { stop(); }

void HarnessInput::stop()
{
    if (!m_thread.joinable())
        return;
    VERIFY(m_thread.get_id() != std::this_thread::get_id());
    uint64_t one = 1;
    while (::write(m_wake.get(), &one, sizeof one) < 0 && errno == EINTR) { }
    m_thread.join();
}

void HarnessInput::deliver(std::string line)
{
    if (line.find_first_not_of(" \t\r") == std::string::npos)
        return;
    m_handlers.on_line(std::move(line));
}

void HarnessInput::read_lines()
{
    std::string pending;
    // How much of `pending` is known to hold no line end, so a long line arriving in
    // many pieces is scanned once.
    size_t scanned = 0;
    std::array<char, 65536> buffer;
    std::array<pollfd, 2> waits { { { m_fd, POLLIN, 0 }, { m_wake.get(), POLLIN, 0 } } };
    while (true) {
        // No time-out: the wake-up descriptor is the way out of this wait.
        if (::poll(waits.data(), waits.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            log::error("shell", "the harness input cannot wait: {}", os_error_text(errno));
            break;
        }
        if (waits[1].revents != 0)
            return;
        if (waits[0].revents == 0)
            continue;
        ssize_t got = ::read(m_fd, buffer.data(), buffer.size());
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got < 0)
            log::error("shell", "the harness input cannot be read: {}", os_error_text(errno));
        if (got <= 0)
            break;
        pending.append(buffer.data(), static_cast<size_t>(got));
        size_t start = 0;
        for (size_t end; (end = pending.find('\n', scanned)) != std::string::npos; scanned = start) {
            if (start == 0 && end >= buffer.size()) {
                // A line longer than one read is handed on as the buffer it grew in
                // rather than copied, so it is never held twice; what followed it (less
                // than one read) starts the next buffer.
                std::string rest = pending.substr(end + 1);
                pending.resize(end);
                deliver(std::exchange(pending, std::move(rest)));
                start = 0;
                scanned = 0;
                continue;
            }
            deliver(pending.substr(start, end - start));
            start = end + 1;
        }
        pending.erase(0, start);
        scanned = pending.size();
    }
    // A last line without a line end still counts.
    if (!pending.empty())
        deliver(std::move(pending));
    m_handlers.on_end();
}

} // namespace zephrin::shell
