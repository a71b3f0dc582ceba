#include "shell/headless/harness_output.h"

#include "base/error.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sys/uio.h>
#include <unistd.h>

namespace zephrin::shell {

int choose_harness_output()
{
    static int const chosen = [] {
        if (::fcntl(3, F_GETFD) == -1)
            return STDOUT_FILENO;
        // Keep the stream out of child processes.
        ::fcntl(3, F_SETFD, FD_CLOEXEC);
        return 3;
    }();
    return chosen;
}

HarnessOutput::HarnessOutput()
    : m_fd(choose_harness_output())
{
}

HarnessOutput::HarnessOutput(int fd)
    : m_fd(fd)
{
}

HarnessOutput::~HarnessOutput()
{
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
    write_line(pieces);
}

void HarnessOutput::write_line(std::span<std::string_view const> pieces)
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
        if (m_held.empty())
            m_held_since = std::chrono::steady_clock::now();
        for (size_t i = 0; i < count; ++i)
            m_held.append(static_cast<char const*>(parts[i].iov_base), parts[i].iov_len);
        return;
    }
    write_out(std::span(parts.data(), count));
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

void HarnessOutput::release_stale()
{
    std::lock_guard lock(m_mutex);
    if (!m_held.empty() && std::chrono::steady_clock::now() - m_held_since >= HOLD_AGE)
        write_out({});
}

void HarnessOutput::write_out(std::span<iovec> parts)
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
    while (count > 0) {
        ssize_t n = ::writev(m_fd, next, static_cast<int>(count));
        if (n < 0) {
            if (errno == EINTR)
                continue;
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

uint64_t HarnessAnswers::register_call(Json id)
{
    std::lock_guard lock(m_ids_mutex);
    uint64_t call_id = m_next_call_id++;
    m_ids.emplace(call_id, std::move(id));
    return call_id;
}

void HarnessAnswers::settle(uint64_t call_id, bool ok, JsonText value)
{
    Json id;
    {
        std::lock_guard lock(m_ids_mutex);
        auto found = m_ids.find(call_id);
        if (found == m_ids.end())
            return;
        id = std::move(found->second);
        m_ids.erase(found);
    }
    // Written in pieces rather than joined or parsed again, so a large answer is never
    // copied on its way out.
    std::string head = "{\"id\":";
    if (id.is_number_integer()) {
        // The common id, written as the JSON writer would but without its set-up.
        char digits[24];
        auto written = id.is_number_unsigned() ? std::to_chars(std::begin(digits), std::end(digits), id.get<uint64_t>())
                                               : std::to_chars(std::begin(digits), std::end(digits), id.get<int64_t>());
        head.append(digits, written.ptr);
    } else {
        head += id.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    head += ok ? ",\"ok\":" : ",\"err\":";
    std::string_view pieces[] = { head, value.text, "}" };
    m_output->write_line(pieces);
}

} // namespace zephrin::shell
