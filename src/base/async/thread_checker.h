#pragma once

#include "base/error.h"

#include <atomic>
#include <thread>

// Debug checks of thread ownership, after Chromium's sequence checkers. A class says
// in its comment which thread or sequence owns it and asserts it at its entry points;
// a check that fails aborts with file and line like VERIFY.
//
// The checks are compiled in when ZEPHRIN_DEBUG_CHECKS is defined (every build but a
// release build defines it, see src/base/CMakeLists.txt; a build without NDEBUG always
// has it) and compile to nothing otherwise: the condition is not even evaluated.
#if !defined(ZEPHRIN_DEBUG_CHECKS) && !defined(NDEBUG)
#define ZEPHRIN_DEBUG_CHECKS 1
#endif

#ifdef ZEPHRIN_DEBUG_CHECKS
inline constexpr bool DEBUG_CHECKS_ENABLED = true;
#define DEBUG_VERIFY(cond) VERIFY(cond)
#else
inline constexpr bool DEBUG_CHECKS_ENABLED = false;
#define DEBUG_VERIFY(cond)                                                                                             \
    do {                                                                                                               \
        if (false)                                                                                                     \
            (void)(cond);                                                                                              \
    } while (0)
#endif

// The checker's thread, or the sequence of a Sequence (anything with is_current()).
#define ASSERT_ON_THREAD(checker) DEBUG_VERIFY((checker).called_on_valid_thread())
#define ASSERT_ON_SEQUENCE(sequence) DEBUG_VERIFY((sequence).is_current())
// In a member of a class that has on_ui_thread() (App, the backends).
#define ASSERT_ON_UI_THREAD() DEBUG_VERIFY(on_ui_thread())

namespace zephrin {

// Remembers the thread it was made on, or the first thread that checks it after a
// detach(). Cheap enough to keep in release builds, where the macros never call it.
class ThreadChecker {
public:
    ThreadChecker()
        : m_owner(std::this_thread::get_id())
    {
    }

    bool called_on_valid_thread() const
    {
        auto const self = std::this_thread::get_id();
        auto owner = m_owner.load(std::memory_order_relaxed);
        if (owner == std::thread::id {}) {
            // The first check after a detach binds the checker to its thread.
            if (m_owner.compare_exchange_strong(owner, self, std::memory_order_relaxed))
                return true;
        }
        return owner == self;
    }

    // An object made on one thread and handed over to another for good.
    void detach() { m_owner.store(std::thread::id {}, std::memory_order_relaxed); }

private:
    mutable std::atomic<std::thread::id> m_owner;
};

} // namespace zephrin
