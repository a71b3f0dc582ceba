#pragma once

#include <chrono>
#include <thread>

namespace zephrin::test_support {

// Whether the condition comes to hold within the limit, asked every `step`. For tests
// that watch another process or thread settle; the limit bounds a hang, so keep it
// generous.
template<typename Condition>
[[nodiscard]] bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(5),
    std::chrono::milliseconds step = std::chrono::milliseconds(10))
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

} // namespace zephrin::test_support
