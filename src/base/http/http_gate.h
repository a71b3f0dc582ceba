#pragma once

#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

#include <mutex>
#include <utility>

// The HTTP client's drive of curl, held by one thread at a time. The client's thread takes
// it for every task of its strand; a thread that starts a request may take it too, when
// nobody holds it, and run the request's first turn of curl itself instead of waking the
// client's thread for it (a page's request then goes out from the thread that read the
// page's call, one wake-up of a sleeping thread fewer on its way).
namespace zephrin::http::detail {

class DriveGate {
public:
    // Whether this thread holds the gate: the driver's state is its to touch.
    bool held_here() const { return t_held == this; }

    // Runs `task` holding the gate, waiting for it if another thread holds it.
    template<typename Task> void run(Task& task)
    {
        if (held_here())
            return (void)task();
        std::lock_guard lock(m_mutex);
        Holding holding(this);
        task();
    }

    // Runs `task` holding the gate when nobody holds it; false when somebody does, and
    // `task` has not run.
    template<typename Task> bool try_run(Task& task)
    {
        if (held_here()) {
            task();
            return true;
        }
        std::unique_lock lock(m_mutex, std::try_to_lock);
        if (!lock)
            return false;
        Holding holding(this);
        task();
        return true;
    }

private:
    struct Holding {
        explicit Holding(DriveGate const* gate) { t_held = gate; }
        ~Holding() { t_held = nullptr; }
        Holding(Holding const&) = delete;
        Holding& operator=(Holding const&) = delete;
    };

    std::mutex m_mutex;
    static inline thread_local DriveGate const* t_held = nullptr;
};

// An executor (the driver's strand) whose tasks run holding a DriveGate; its queries,
// requirements and preferences are the inner executor's.
template<typename Inner> class GatedExecutor {
public:
    GatedExecutor(Inner inner, DriveGate* gate) noexcept
        : m_inner(std::move(inner))
        , m_gate(gate)
    {
    }

    template<typename Function> void execute(Function&& function) const
    {
        m_inner.execute(
            [gate = m_gate, function = std::forward<Function>(function)]() mutable { gate->run(function); });
    }

    template<typename Property>
    auto query(Property const& property) const
        noexcept(noexcept(boost::asio::query(std::declval<Inner const&>(), property)))
            -> decltype(boost::asio::query(std::declval<Inner const&>(), property))
    {
        return boost::asio::query(m_inner, property);
    }
    template<typename Property>
    auto require(Property const& property) const
        -> GatedExecutor<std::decay_t<decltype(boost::asio::require(std::declval<Inner const&>(), property))>>
    {
        return { boost::asio::require(m_inner, property), m_gate };
    }
    template<typename Property>
    auto prefer(Property const& property) const
        -> GatedExecutor<std::decay_t<decltype(boost::asio::prefer(std::declval<Inner const&>(), property))>>
    {
        return { boost::asio::prefer(m_inner, property), m_gate };
    }

    bool operator==(GatedExecutor const& other) const noexcept
    {
        return m_inner == other.m_inner && m_gate == other.m_gate;
    }
    bool operator!=(GatedExecutor const& other) const noexcept { return !(*this == other); }

    // Whether this thread holds the gate: inside one of the strand's tasks, or a turn
    // taken by a thread that started a request.
    bool running_in_this_thread() const noexcept { return m_gate->held_here(); }
    DriveGate& gate() const noexcept { return *m_gate; }

private:
    template<typename> friend class GatedExecutor;
    Inner m_inner;
    DriveGate* m_gate;
};

} // namespace zephrin::http::detail
