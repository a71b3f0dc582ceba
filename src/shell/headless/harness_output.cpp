#include "shell/headless/harness_output.h"

#include "base/console.h"
#include "base/error.h"

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fcntl.h>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace zephrin::shell {

namespace asio = boost::asio;

namespace {

    // Waits until `fd` takes more, or for `timeout` (negative: no limit); false when the
    // time ran out.
    bool wait_for_output_room(int fd, std::chrono::milliseconds timeout)
    {
        pollfd wait { fd, POLLOUT, 0 };
        while (true) {
            int ready = ::poll(&wait, 1, timeout.count() < 0 ? -1 : static_cast<int>(timeout.count()));
            if (ready >= 0 || errno != EINTR)
                return ready != 0;
        }
    }

    bool output_is_full(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

    // Lines that wait share chunks of about this size; a text at least this large waits
    // in its own storage. The loop writes up to KEPT_PARTS_A_WRITE chunks a call.
    constexpr size_t KEPT_CHUNK = 64 * 1024;
    constexpr size_t KEPT_PARTS_A_WRITE = 16;

    // Where `part` starts in `storage`, when it lies within it.
    std::optional<size_t> offset_in(std::string const& storage, iovec const& part)
    {
        auto first = reinterpret_cast<uintptr_t>(storage.data());
        auto at = reinterpret_cast<uintptr_t>(part.iov_base);
        if (at < first || at + part.iov_len > first + storage.size())
            return std::nullopt;
        return at - first;
    }

} // namespace

// The loop's wait for room in the stream. It waits on an epoll descriptor of its own,
// ready while the stream takes more, rather than on the stream: Asio makes a descriptor
// it waits on non-blocking, and a socket's mode is shared with everyone who holds it.
struct HarnessOutput::LoopWriter {
    explicit LoopWriter(asio::io_context& loop)
        : room(loop)
    {
    }

    asio::posix::stream_descriptor room;
    // Null once the output left the loop, so a completion still queued does nothing.
    HarnessOutput* output = nullptr;
    // Whether a wait is under way; under the output's mutex.
    bool waiting = false;
};

namespace {

    // A pipe's default 64 KiB takes a page's answer of a few hundred kilobytes (a body's
    // bytes as numbers) in several writes, each a wake-up of the reader and, on a loop,
    // of the writer once the reader made room. Growing it to a mebibyte lets such an
    // answer go in one write. The system's limit for unprivileged users
    // (/proc/sys/fs/pipe-max-size) or the user's pipe budget may refuse it: smaller sizes
    // are tried down to what the pipe has, and a pipe that grows not at all stays as it
    // was.
    constexpr int GROWN_PIPE = 1024 * 1024;

    void grow_pipe(int fd)
    {
        struct stat status { };
        if (::fstat(fd, &status) != 0 || !S_ISFIFO(status.st_mode))
            return;
        int const current = ::fcntl(fd, F_GETPIPE_SZ);
        for (int size = GROWN_PIPE; current > 0 && size > current; size /= 2) {
            if (::fcntl(fd, F_SETPIPE_SZ, size) >= 0)
                return;
        }
    }

} // namespace

int choose_harness_output()
{
    static int const chosen = [] {
        if (::fcntl(3, F_GETFD) == -1)
            return STDOUT_FILENO;
        // Keep the stream out of child processes.
        ::fcntl(3, F_SETFD, FD_CLOEXEC);
        grow_pipe(3);
        return 3;
    }();
    return chosen;
}

HarnessOutput::HarnessOutput()
    : HarnessOutput(choose_harness_output())
{
}

HarnessOutput::HarnessOutput(int fd, size_t backlog_limit)
    : m_fd(fd)
    , m_target(fd)
    , m_backlog_limit(backlog_limit)
{
}

HarnessOutput::~HarnessOutput()
{
    if (m_routes_stdout)
        log::route_stdout_lines(nullptr);
    leave_loop();
    // Held lines came after what was kept.
    std::lock_guard lock(m_mutex);
    write_out({});
}

void HarnessOutput::write(OrderedJson const& line)
{
    // Invalid UTF-8 from a child or a file is replaced, never thrown.
    write_text(line.dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
}

void HarnessOutput::write_text(std::string text)
{
    std::string_view pieces[] = { text };
    write_line(pieces, &text);
}

void HarnessOutput::write_line(std::span<std::string_view const> pieces, std::string* storage)
{
    // One gathered write for the pieces and the line end: one system call per line in
    // the common case, and nothing joined into a copy of a large answer.
    constexpr size_t MAX_PIECES = 8;
    VERIFY(pieces.size() < MAX_PIECES);
    std::array<iovec, MAX_PIECES> parts {};
    size_t count = 0;
    size_t size = 1;
    for (std::string_view piece : pieces) {
        if (!piece.empty()) {
            parts[count++] = { const_cast<char*>(piece.data()), piece.size() };
            size += piece.size();
        }
    }
    parts[count++] = { const_cast<char*>("\n"), 1 };

    // One lock for the whole line, so lines of other threads never interleave with it.
    std::lock_guard lock(m_mutex);
    if (m_fd == STDOUT_FILENO)
        std::fflush(stdout);
    if (m_holder == std::this_thread::get_id() && m_held.size() + size <= HOLD_LIMIT) {
        for (size_t i = 0; i < count; ++i)
            m_held.append(static_cast<char const*>(parts[i].iov_base), parts[i].iov_len);
        return;
    }
    write_out(std::span(parts.data(), count), storage);
}

void HarnessOutput::hold()
{
    if (m_fd == STDOUT_FILENO)
        return;
    std::lock_guard lock(m_mutex);
    if (m_holder != std::this_thread::get_id())
        write_out({});
    m_holder = std::this_thread::get_id();
}

void HarnessOutput::release()
{
    std::lock_guard lock(m_mutex);
    m_holder = {};
    write_out({});
}

void HarnessOutput::write_out(std::span<iovec> parts, std::string* storage)
{
    // What is held goes first, in the same system call as the line that follows it.
    constexpr size_t MAX_PARTS = 10;
    VERIFY(parts.size() < MAX_PARTS);
    std::array<iovec, MAX_PARTS> all {};
    size_t count = 0;
    if (!m_held.empty())
        all[count++] = { m_held.data(), m_held.size() };
    for (iovec const& part : parts)
        all[count++] = part;
    iovec* next = all.data();
    if (!m_kept.empty()) {
        // Nothing passes what the stream has not taken yet.
        keep(std::span(next, count), storage);
        count = 0;
    }
    while (count > 0) {
        ssize_t n = write_some(next, count);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (output_is_full(errno)) {
                if (m_loop_writer) {
                    keep(std::span(next, count), storage);
                    break;
                }
                // A stream that another made non-blocking: wait as a plain write would.
                if (wait_for_output_room(m_target, std::chrono::milliseconds(-1)))
                    continue;
            }
            break;
        }
        // A short write (a full pipe) goes on where it stopped.
        auto written = static_cast<size_t>(n);
        while (count > 0 && written >= next->iov_len) {
            written -= next->iov_len;
            ++next;
            --count;
        }
        if (count > 0) {
            next->iov_base = static_cast<char*>(next->iov_base) + written;
            next->iov_len -= written;
        }
    }
    // The buffer is kept for the next burst; it holds at most HOLD_LIMIT.
    m_held.clear();
}

ssize_t HarnessOutput::write_some(iovec const* parts, size_t count)
{
    if (m_socket) {
        msghdr message {};
        message.msg_iov = const_cast<iovec*>(parts);
        message.msg_iovlen = count;
        return ::sendmsg(m_target, &message, MSG_DONTWAIT);
    }
    return ::writev(m_target, parts, static_cast<int>(count));
}

void HarnessOutput::keep(std::span<iovec const> parts, std::string* storage)
{
    for (iovec const& part : parts) {
        std::optional<size_t> offset;
        if (storage && part.iov_len >= KEPT_CHUNK)
            offset = offset_in(*storage, part);
        if (offset) {
            // Taken over rather than copied: a large answer is not held twice.
            storage->resize(*offset + part.iov_len);
            m_kept.push_back({ std::move(*storage), *offset, false });
            m_kept_bytes += part.iov_len;
            storage = nullptr;
            continue;
        }
        // A chunk is never grown past the room it was given, so what waits takes about
        // its own size in memory.
        if (m_kept.empty() || !m_kept.back().shared || m_kept.back().bytes.size() + part.iov_len > KEPT_CHUNK) {
            m_kept.push_back({});
            m_kept.back().bytes.reserve(std::max(part.iov_len, KEPT_CHUNK));
        }
        m_kept.back().bytes.append(static_cast<char const*>(part.iov_base), part.iov_len);
        m_kept_bytes += part.iov_len;
    }
    wait_for_room();
}

void HarnessOutput::wait_for_room()
{
    auto writer = m_loop_writer;
    if (writer->waiting)
        return;
    writer->waiting = true;
    writer->room.async_wait(asio::posix::descriptor_base::wait_read, [writer](boost::system::error_code error) {
        HarnessOutput* output = writer->output;
        if (!output || error)
            return;
        std::function<void()> on_room;
        {
            std::lock_guard lock(output->m_mutex);
            writer->waiting = false;
            output->write_kept();
            if (output->m_backlog_full && output->m_kept_bytes <= output->m_backlog_limit / 2) {
                output->m_backlog_full = false;
                on_room = output->m_on_room;
            }
        }
        // Outside the lock: the input that takes more work may write answers at once.
        if (on_room)
            on_room();
    });
}

ssize_t HarnessOutput::write_some_kept()
{
    std::array<iovec, KEPT_PARTS_A_WRITE> parts {};
    size_t count = 0;
    for (auto& chunk : m_kept) {
        if (count == parts.size())
            break;
        parts[count++] = { chunk.bytes.data() + chunk.start, chunk.bytes.size() - chunk.start };
    }
    ssize_t n = write_some(parts.data(), count);
    m_kept_bytes -= static_cast<size_t>(std::max<ssize_t>(n, 0));
    // Each chunk goes as soon as it is out, so the memory of a long lag goes back as the
    // reader catches up.
    for (auto written = static_cast<size_t>(std::max<ssize_t>(n, 0)); written > 0;) {
        KeptChunk& front = m_kept.front();
        size_t left = front.bytes.size() - front.start;
        if (written < left) {
            front.start += written;
            break;
        }
        written -= left;
        m_kept.pop_front();
    }
    return n;
}

void HarnessOutput::write_kept()
{
    while (!m_kept.empty()) {
        ssize_t n = write_some_kept();
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && output_is_full(errno))
            return wait_for_room();
        // A stream that fails takes nothing more; what is kept goes as a line written
        // now would.
        if (n < 0)
            break;
    }
    drop_kept();
}

void HarnessOutput::write_kept_waiting(std::chrono::milliseconds grace)
{
    while (!m_kept.empty()) {
        ssize_t n = write_some_kept();
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && output_is_full(errno) && wait_for_output_room(m_target, grace))
            continue;
        if (n < 0)
            break;
    }
    drop_kept();
}

void HarnessOutput::drop_kept()
{
    std::deque<KeptChunk>().swap(m_kept);
    m_kept_bytes = 0;
}

bool HarnessOutput::backlog_is_full()
{
    std::lock_guard lock(m_mutex);
    if (m_kept_bytes >= m_backlog_limit)
        m_backlog_full = true;
    return m_kept_bytes >= m_backlog_limit;
}

void HarnessOutput::write_on_loop(asio::io_context& loop, std::function<void()> on_room)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_loop_writer)
            return;
        struct stat status { };
        if (::fstat(m_fd, &status) != 0)
            return;
        UniqueFd own_pipe;
        if (S_ISFIFO(status.st_mode)) {
            // A description of the pipe of our own, opened through the process's own
            // descriptor: its non-blocking mode is ours alone, where the descriptor's is
            // shared with whoever else holds it (standard error sent to the same pipe,
            // the shell). Without it, writes go on waiting for the reader.
            std::string path = "/proc/self/fd/" + std::to_string(m_fd);
            own_pipe.reset(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
            if (!own_pipe)
                return;
        } else if (!S_ISSOCK(status.st_mode)) {
            // A file or a terminal does not wait on a reader of ours.
            return;
        }
        int target = own_pipe ? own_pipe.get() : m_fd;
        UniqueFd room(::epoll_create1(EPOLL_CLOEXEC));
        epoll_event event {};
        event.events = EPOLLOUT;
        if (!room || ::epoll_ctl(room.get(), EPOLL_CTL_ADD, target, &event) != 0)
            return;
        auto writer = std::make_shared<LoopWriter>(loop);
        boost::system::error_code error;
        writer->room.assign(room.get(), error);
        if (error)
            return;
        (void)room.release();
        writer->output = this;
        m_loop_writer = std::move(writer);
        m_socket = !own_pipe;
        m_own_pipe = std::move(own_pipe);
        m_target = target;
        m_on_room = std::move(on_room);
        m_routes_stdout = m_fd == STDOUT_FILENO;
    }
    // Outside the lock: a line printed takes the console's lock, then this one.
    if (m_routes_stdout) {
        log::route_stdout_lines([this](std::string_view text) {
            std::string_view pieces[] = { text };
            write_line(pieces);
        });
    }
}

void HarnessOutput::leave_loop(std::chrono::milliseconds grace)
{
    std::lock_guard lock(m_mutex);
    auto writer = std::exchange(m_loop_writer, nullptr);
    if (!writer)
        return;
    writer->output = nullptr;
    boost::system::error_code ignored;
    writer->room.close(ignored);
    write_kept_waiting(grace);
    m_on_room = nullptr;
    m_backlog_full = false;
}

uint64_t HarnessAnswers::register_call(Json id)
{
    std::lock_guard lock(m_ids_mutex);
    uint64_t call_id = m_next_call_id++;
    // A call's number names its slot, so its answer finds it without a search; while that
    // slot is taken, the id waits in the map.
    Slot& slot = m_slots[call_id % SLOTS];
    if (slot.call_id == 0) {
        slot.call_id = call_id;
        slot.id = std::move(id);
    } else {
        m_ids.emplace(call_id, std::move(id));
    }
    return call_id;
}

bool HarnessAnswers::take_id(uint64_t call_id, Json& id)
{
    if (Slot& slot = m_slots[call_id % SLOTS]; call_id != 0 && slot.call_id == call_id) {
        id = std::move(slot.id);
        slot.id = nullptr;
        slot.call_id = 0;
        return true;
    }
    auto found = m_ids.find(call_id);
    if (found == m_ids.end())
        return false;
    id = std::move(found->second);
    m_ids.erase(found);
    return true;
}

void HarnessAnswers::settle(uint64_t call_id, bool ok, JsonText value)
{
    Json id;
    {
        std::lock_guard lock(m_ids_mutex);
        // Each call is answered once: a second answer finds no id.
        if (!take_id(call_id, id))
            return;
    }
    // Written in pieces rather than joined or parsed again, so a large answer is never
    // copied on its way out, and the pieces around it are never joined either.
    char digits[24];
    std::string dumped;
    std::string_view id_text;
    if (id.is_number_integer()) {
        // The common id, written as the JSON writer would but without its set-up.
        auto written = id.is_number_unsigned() ? std::to_chars(std::begin(digits), std::end(digits), id.get<uint64_t>())
                                               : std::to_chars(std::begin(digits), std::end(digits), id.get<int64_t>());
        id_text = std::string_view(digits, written.ptr);
    } else {
        dumped = id.dump(-1, ' ', false, Json::error_handler_t::replace);
        id_text = dumped;
    }
    // Base64 needs no escaping inside a JSON string; the member after it says what it is.
    bool const base64 = ok && value.base64;
    std::string_view const member = !ok ? ",\"err\":" : base64 ? ",\"ok\":\"" : ",\"ok\":";
    std::string_view pieces[] = { "{\"id\":", id_text, member, value.text, base64 ? "\",\"bytes\":\"base64\"}" : "}" };
    m_output->write_line(pieces, &value.text);
    // Written, unless the output took it over to wait for the reader (it is empty then).
    if (value.give_back && !value.text.empty())
        value.give_back(std::move(value.text));
}

} // namespace zephrin::shell
