#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zephrin {

// A few string buffers of a bounded size, handed back by the code that is done with
// them and taken again for the next text or bytes of a like size. A buffer of a few
// hundred kilobytes is made of fresh pages, faulted in one by one as it is written, and
// the allocator gives such a buffer's pages back to the system as soon as it is freed:
// a stream that makes one per step pays for its pages again at every step. Only a few
// buffers within [min_kept, max_kept] are kept, so what stays is small beside what the
// stream moves. Any thread.
class ReusedBuffers {
public:
    ReusedBuffers(size_t min_kept, size_t max_kept, size_t kept)
        : m_min_kept(min_kept)
        , m_max_kept(max_kept)
        , m_kept(kept)
    {
    }

    // An empty string with room for `size` characters: the buffer given back last that
    // has the room (its pages are the likeliest to be in a cache still), or a new one.
    std::string take(size_t size);

    // Keeps the buffer when it is of a kept size and there is room for it.
    void give_back(std::string&& buffer);

    // A function that gives a buffer back here, for a text that outlives its maker;
    // it holds these buffers alive.
    static std::function<void(std::string&&)> returner(std::shared_ptr<ReusedBuffers> const&);

private:
    size_t const m_min_kept;
    size_t const m_max_kept;
    size_t const m_kept;
    std::mutex m_mutex;
    std::vector<std::string> m_free;
};

} // namespace zephrin
