#pragma once

#include "base/http/http_exchange.h"

#include <fmt/format.h>

#include <algorithm>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>

// How many connections the runtime's requests hold open at once, and how many of them
// one host may hold, so that requests a peer holds open never take the descriptors the
// program needs for its own files and children, and a host that never answers leaves
// room for the others.
namespace zephrin::http::detail {

// The most connections the runtime's requests hold open at once: a quarter of the
// descriptors the process may open now, within bounds.
size_t connection_ceiling();

// Room for connections, counted per request from the moment it joins the multi handle
// until its hop leaves it. A host that holds room may hold a share of the ceiling, while
// the ceiling is not reached; past either its requests wait in order of arrival while
// the others go on. A host that holds none is admitted past the ceiling, up to a bound
// of twice the ceiling: however many hosts hang, each holding what it may, a request to
// a host that holds no connection goes out at once (a healthy host is never starved),
// and only distinct hosts by the hundred, each holding one, reach the bound. `Waiter` is
// what waits for room (a request). Used by one strand.
template<typename Waiter> class Admission {
public:
    explicit Admission(size_t ceiling)
        : m_ceiling(ceiling)
        , m_host_share(std::max<size_t>(ceiling / 4, 1))
        , m_bound(2 * ceiling)
    {
    }

    enum class Room {
        Taken,
        HostFull, // the host holds its share
        AllFull, // the ceiling is reached
    };

    size_t ceiling() const { return m_ceiling; }
    size_t host_share() const { return m_host_share; }
    // The most connections held at once, first connections of hosts included.
    size_t bound() const { return m_bound; }
    size_t held() const { return m_total; }

    Room take(std::string const& host)
    {
        auto held = m_held.find(host);
        if (held == m_held.end()) {
            if (m_total >= m_bound)
                return Room::AllFull;
            held = m_held.emplace(host, 0).first;
        } else {
            if (m_total >= m_ceiling)
                return Room::AllFull;
            if (held->second >= m_host_share)
                return Room::HostFull;
        }
        ++held->second;
        ++m_total;
        return Room::Taken;
    }

    // Gives back room `host` held; hand_out() then gives it to whoever waits for it.
    void give_back(std::string const& host)
    {
        if (auto held = m_held.find(host); held != m_held.end() && --held->second == 0)
            m_held.erase(held);
        --m_total;
    }

    using Waiters = std::list<std::pair<std::string, Waiter>>;
    typename Waiters::iterator wait(std::string host, Waiter waiter)
    {
        return m_waiters.insert(m_waiters.end(), { std::move(host), std::move(waiter) });
    }
    void stop_waiting(typename Waiters::iterator waiter) { m_waiters.erase(waiter); }

    // Takes room, in order of arrival, for each waiter whose host has room now, and hands
    // the waiter to `admitted` as it leaves the queue.
    template<typename Admitted> void hand_out(Admitted&& admitted)
    {
        for (auto waiter = m_waiters.begin(); waiter != m_waiters.end() && m_total < m_bound;) {
            if (take(waiter->first) != Room::Taken) {
                ++waiter;
                continue;
            }
            auto entry = std::move(waiter->second);
            waiter = m_waiters.erase(waiter);
            admitted(entry);
        }
    }

    // Every waiter, leaving none (the runtime's shutdown).
    Waiters take_waiters() { return std::exchange(m_waiters, {}); }

    // The failure of a request that waited for room until its time limit.
    Error wait_failure(std::string const& host) const
    {
        std::string text;
        if (!m_held.contains(host))
            text = fmt::format(
                "waiting for a free connection: the program's limit of {} open connections is reached", m_bound);
        else if (m_total >= m_ceiling)
            text = fmt::format(
                "waiting for a free connection: the program's limit of {} open connections is reached", m_ceiling);
        else
            text = fmt::format(
                "waiting for a free connection: the program's limit of {} open connections to {} is reached",
                m_host_share, host);
        auto error = make_http_error(ErrorKind::Timeout, std::move(text));
        error.detail = CONNECTION_WAIT_DETAIL;
        return error;
    }

private:
    size_t const m_ceiling;
    size_t const m_host_share;
    size_t const m_bound;
    size_t m_total = 0;
    std::unordered_map<std::string, size_t> m_held;
    Waiters m_waiters;
};

} // namespace zephrin::http::detail
