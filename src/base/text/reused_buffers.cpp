/*
 * Keeps a short, mutex-guarded list of used string buffers, newest at the back, and lends them out
 * again by capacity.
 */
#include "base/text/reused_buffers.h"

#include <iterator>

namespace zephrin {

std::string ReusedBuffers::take(size_t size)
{
    {
        std::lock_guard lock(m_mutex);
        for (auto it = m_free.rbegin(); it != m_free.rend(); ++it) {
            if (it->capacity() >= size) {
                std::string buffer = std::move(*it);
                // A reverse iterator's base is one element further on, hence the step before
                // converting.
                m_free.erase(std::next(it).base());
                buffer.clear();
                return buffer;
            }
        }
    }
    std::string buffer;
    buffer.reserve(size);
    return buffer;
}

void ReusedBuffers::give_back(std::string&& buffer)
{
    if (buffer.capacity() < m_min_kept || buffer.capacity() > m_max_kept)
        return;
    // Declared before the lock, so a buffer that finds the list full is freed after the mutex is
    // released.
    std::string kept = std::move(buffer);
    std::lock_guard lock(m_mutex);
    if (m_free.size() < m_kept)
        m_free.push_back(std::move(kept));
}

std::function<void(std::string&&)> ReusedBuffers::returner(std::shared_ptr<ReusedBuffers> const& buffers)
{
    return [buffers](std::string&& buffer) { buffers->give_back(std::move(buffer)); };
}

} // namespace zephrin
