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
    text.push_back('\n');
    std::lock_guard lock(m_mutex);
    if (m_fd == STDOUT_FILENO)
        std::fflush(stdout);
    size_t written = 0;
    while (written < text.size()) {
        ssize_t n = ::write(m_fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        written += static_cast<size_t>(n);
    }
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
    // Spliced rather than parsed again: a large answer is written once. Reserved up front
    // (the line end included) so it is copied once, not through each doubling.
    std::string id_text = id.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::string line;
    line.reserve(id_text.size() + value.text.size() + 16);
    line += "{\"id\":";
    line += id_text;
    line += ok ? ",\"ok\":" : ",\"err\":";
    line += value.text;
    line += '}';
    m_output->write_text(std::move(line));
}

} // namespace zephrin::shell
