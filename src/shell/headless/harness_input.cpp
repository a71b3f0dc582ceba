#include "shell/headless/harness_input.h"

#include "base/log.h"
#include "shell/headless/harness_output.h"

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace zephrin::shell {

namespace asio = boost::asio;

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

namespace {
    // One read's worth; a line longer than this is handed on as the buffer it grew in.
    constexpr size_t HARNESS_READ_SIZE = 65536;
    // Reads made at once after a read's lines are handled, before the loop's other work
    // gets its turn.
    constexpr int READS_WITHOUT_THE_LOOP = 4;
} // namespace

struct HarnessInput::LoopReader {
    LoopReader(asio::io_context& loop, int fd)
        : descriptor(loop)
        , flags(::fcntl(fd, F_GETFL))
    {
    }

    asio::posix::stream_descriptor descriptor;
    // The descriptor's own flags, given back when the input stops: the loop reads it
    // without blocking, and whoever reads it next may expect to block.
    int flags;
    // Null once the input stopped, so a completion still queued does nothing.
    HarnessInput* input = nullptr;
    // Whether a read is under way, and whether the next is to wait for resume().
    bool reading = false;
    bool paused = false;
    std::array<char, HARNESS_READ_SIZE> buffer;
};

ErrorOr<std::unique_ptr<HarnessInput>> HarnessInput::start(int fd, Handlers handlers)
{
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
    if (!wake)
        return std::unexpected(Error::from_errno("cannot make the harness input's wake-up descriptor", errno));
    std::unique_ptr<HarnessInput> input(new HarnessInput(fd, std::move(handlers)));
    input->m_wake = std::move(wake);
    input->m_thread = std::thread([raw = input.get()] { raw->read_lines(); });
    return input;
}

ErrorOr<std::unique_ptr<HarnessInput>> HarnessInput::start(int fd, Handlers handlers, asio::io_context& loop)
{
    struct stat status { };
    if (::fstat(fd, &status) != 0 || !(S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode)))
        return start(fd, std::move(handlers));
    auto reader = std::make_shared<LoopReader>(loop, fd);
    boost::system::error_code error;
    reader->descriptor.assign(fd, error);
    if (error || reader->flags == -1) {
        (void)reader->descriptor.release();
        return start(fd, std::move(handlers));
    }
    std::unique_ptr<HarnessInput> input(new HarnessInput(fd, std::move(handlers)));
    reader->input = input.get();
    input->m_loop_reader = reader;
    read_on_loop(std::move(reader));
    return input;
}

HarnessInput::HarnessInput(int fd, Handlers handlers)
    : m_fd(fd)
    , m_handlers(std::move(handlers))
{
}

HarnessInput::~HarnessInput() { stop(); }

void HarnessInput::stop()
{
    if (m_loop_reader) {
        leave_loop();
        return;
    }
    if (!m_thread.joinable())
        return;
    VERIFY(m_thread.get_id() != std::this_thread::get_id());
    uint64_t one = 1;
    while (::write(m_wake.get(), &one, sizeof one) < 0 && errno == EINTR) { }
    m_thread.join();
}

void HarnessInput::leave_loop()
{
    auto reader = std::exchange(m_loop_reader, nullptr);
    reader->input = nullptr;
    boost::system::error_code ignored;
    reader->descriptor.cancel(ignored);
    // The descriptor stays open: it is the caller's.
    (void)reader->descriptor.release();
    ::fcntl(m_fd, F_SETFL, reader->flags);
}

void HarnessInput::pause()
{
    if (m_loop_reader)
        m_loop_reader->paused = true;
}

void HarnessInput::resume()
{
    if (!m_loop_reader || !std::exchange(m_loop_reader->paused, false) || m_loop_reader->reading)
        return;
    read_on_loop(m_loop_reader);
}

void HarnessInput::deliver(std::string line)
{
    if (line.find_first_not_of(" \t\r") == std::string::npos)
        return;
    m_handlers.on_line(std::move(line));
}

void HarnessInput::read_on_loop(std::shared_ptr<LoopReader> reader)
{
    // Asio reads at once what has arrived, and otherwise waits for it beside the loop's
    // other work.
    auto& buffer = reader->buffer;
    reader->reading = true;
    reader->descriptor.async_read_some(
        asio::buffer(buffer), [reader = std::move(reader)](boost::system::error_code error, size_t got) mutable {
            reader->reading = false;
            HarnessInput* input = reader->input;
            if (!input)
                return;
            if (error) {
                if (error != asio::error::eof)
                    log::error("shell", "the harness input cannot be read: {}", error.message());
                input->leave_loop();
                input->end_input();
                return;
            }
            handle_loop_read(std::move(reader), got);
        });
}

void HarnessInput::handle_loop_read(std::shared_ptr<LoopReader> reader, size_t got)
{
    HarnessInput* input = reader->input;
    input->take(reader->buffer.data(), got);
    if (input->m_handlers.after_read)
        input->m_handlers.after_read();
    // Callers that wait for their answers write their next calls as soon as they read
    // them, so once a read's answers are out the next calls are usually there. Reading
    // them at once spares the turn of the loop that a read through it costs (a wait on
    // the reactor and the completion's hand-off): a third of the system calls of a call
    // made that way. A few reads at most, so that the loop's other work still runs while
    // the calls keep coming; what ends the input or fails is left to the read through the
    // loop, which reports it. A resume() from the callbacks may have started that read
    // already: it owns the buffer, and what comes after it is its to take.
    auto may_read = [&reader] { return reader->input && !reader->paused && !reader->reading; };
    auto work_waits = [&reader] {
        auto const& waiting = reader->input->m_handlers.work_waiting;
        return waiting && waiting();
    };
    for (int turn = 0; turn < READS_WITHOUT_THE_LOOP && may_read() && !work_waits(); ++turn) {
        ssize_t more = ::read(reader->input->m_fd, reader->buffer.data(), reader->buffer.size());
        if (more <= 0)
            break;
        // Work handed over before these bytes were written may have come since the check
        // above: they take their turn behind it, as a read through the loop would.
        if (work_waits()) {
            reader->reading = true;
            auto executor = reader->descriptor.get_executor();
            asio::post(executor, [reader = std::move(reader), more]() mutable {
                reader->reading = false;
                if (reader->input)
                    handle_loop_read(std::move(reader), static_cast<size_t>(more));
            });
            return;
        }
        reader->input->take(reader->buffer.data(), static_cast<size_t>(more));
        if (reader->input && reader->input->m_handlers.after_read)
            reader->input->m_handlers.after_read();
    }
    if (may_read())
        read_on_loop(std::move(reader));
}

void HarnessInput::read_lines()
{
    std::array<char, HARNESS_READ_SIZE> buffer;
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
        take(buffer.data(), static_cast<size_t>(got));
    }
    end_input();
}

void HarnessInput::take(char const* data, size_t size)
{
    if (m_lost) {
        size_t const used = lose_line(data, size);
        data += used;
        size -= used;
        if (m_lost)
            return;
    }
    try {
        m_pending.append(data, size);
    } catch (std::bad_alloc const&) {
        size_t const used = lose_line(data, size);
        if (!m_lost)
            take(data + used, size - used);
        return;
    }
    size_t start = 0;
    for (size_t end; (end = m_pending.find('\n', m_scanned)) != std::string::npos; m_scanned = start) {
        if (start == 0 && end >= HARNESS_READ_SIZE) {
            // A line longer than one read is handed on as the buffer it grew in rather
            // than copied, so it is never held twice; what followed it (less than one
            // read) starts the next buffer.
            std::string rest = m_pending.substr(end + 1);
            m_pending.resize(end);
            deliver(std::exchange(m_pending, std::move(rest)));
            start = 0;
            m_scanned = 0;
            continue;
        }
        deliver(m_pending.substr(start, end - start));
        start = end + 1;
    }
    m_pending.erase(0, start);
    m_scanned = m_pending.size();
}

size_t HarnessInput::lose_line(char const* data, size_t size)
{
    // The id of the line's call, when it comes first, is in its first bytes.
    constexpr size_t HEAD = 256;
    if (!m_lost) {
        LostLine lost;
        lost.head = m_pending.substr(0, HEAD);
        lost.head.append(data, std::min(size, HEAD - lost.head.size()));
        lost.bytes = m_pending.size();
        // The buffer goes at once: what it held is needed for nothing now.
        std::string().swap(m_pending);
        m_scanned = 0;
        m_lost = std::move(lost);
    }
    auto const* end = static_cast<char const*>(std::memchr(data, '\n', size));
    if (!end) {
        m_lost->bytes += size;
        return size;
    }
    m_lost->bytes += static_cast<size_t>(end - data);
    report_lost_line();
    return static_cast<size_t>(end - data) + 1;
}

void HarnessInput::report_lost_line()
{
    auto lost = std::move(*m_lost);
    m_lost.reset();
    if (m_handlers.on_lost_line)
        m_handlers.on_lost_line(std::move(lost.head), lost.bytes);
}

void HarnessInput::end_input()
{
    if (m_lost)
        report_lost_line();
    // A last line without a line end still counts.
    if (!m_pending.empty())
        deliver(std::exchange(m_pending, {}));
    m_handlers.on_end();
}

} // namespace zephrin::shell
