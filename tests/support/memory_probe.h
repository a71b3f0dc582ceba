#pragma once

// Test support for memory that is freed but still resident: a way to leave some in a
// thread's arena, and the process's resident anonymous memory.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zephrin::test_support {

// The address sanitizer's allocator keeps freed blocks in its quarantine and ignores
// malloc_trim, so a return of freed memory cannot be seen under it.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool FREED_MEMORY_RETURN_IS_VISIBLE = false;
#else
inline constexpr bool FREED_MEMORY_RETURN_IS_VISIBLE = true;
#endif

// The process's resident anonymous memory (RssAnon), in bytes.
inline uint64_t resident_anonymous_bytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("RssAnon:"))
            return std::strtoull(line.c_str() + 8, nullptr, 10) * 1024;
    }
    return 0;
}

// Allocates `bytes` in blocks of 16 KiB on a thread of its own, writes every page and
// frees every block but the last. The allocator keeps that memory resident: the block
// left in place holds the top of the heap, so nothing below it goes back to the system
// until it is handed back explicitly. The block goes when the returned handle does.
inline std::shared_ptr<void> leave_freed_pages_in_a_thread_arena(size_t bytes)
{
    constexpr size_t BLOCK = 16 * 1024;
    void* pinned = nullptr;
    std::thread([&] {
        std::vector<char*> blocks;
        for (size_t made = 0; made < bytes; made += BLOCK) {
            auto* block = static_cast<char*>(std::malloc(BLOCK));
            for (size_t page = 0; page < BLOCK; page += 4096)
                block[page] = 1;
            blocks.push_back(block);
        }
        pinned = blocks.back();
        blocks.pop_back();
        for (char* block : blocks)
            std::free(block);
    }).join();
    return std::shared_ptr<void>(pinned, [](void* block) { std::free(block); });
}

// Waits up to `cap` until the resident anonymous memory is below `bytes`; says whether
// it came to be.
inline bool resident_anonymous_falls_below(uint64_t bytes, std::chrono::seconds cap = std::chrono::seconds(10))
{
    auto deadline = std::chrono::steady_clock::now() + cap;
    while (resident_anonymous_bytes() >= bytes) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace zephrin::test_support
