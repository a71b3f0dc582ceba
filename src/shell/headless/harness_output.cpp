#include "shell/headless/harness_output.h"

#include <cerrno>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace zephrin::shell {

HarnessOutput::HarnessOutput()
    : m_fd(::fcntl(3, F_GETFD) != -1 ? 3 : STDOUT_FILENO)
{
    // Keep the stream out of child processes.
    if (m_fd == 3)
        ::fcntl(3, F_SETFD, FD_CLOEXEC);
}

HarnessOutput::~HarnessOutput() = default;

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
    std::lock_guard lock(m_mutex);
    if (m_fd == STDOUT_FILENO)
        std::fflush(stdout);
    auto write_all = [&](std::string_view piece) {
        while (!piece.empty()) {
            ssize_t n = ::write(m_fd, piece.data(), piece.size());
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            piece.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    };
    // One lock for the whole line, so lines of other threads never interleave with it.
    for (std::string_view piece : pieces) {
        if (!write_all(piece))
            return;
    }
    write_all("\n");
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
    std::string head = "{\"id\":" + id.dump(-1, ' ', false, Json::error_handler_t::replace);
    head += ok ? ",\"ok\":" : ",\"err\":";
    std::string_view pieces[] = { head, value.text, "}" };
    m_output->write_line(pieces);
}

} // namespace zephrin::shell
