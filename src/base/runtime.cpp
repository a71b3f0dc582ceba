#include "base/runtime.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <thread>

namespace zephrin {

namespace asio = boost::asio;

class Runtime::Timer {
public:
    explicit Timer(asio::any_io_executor executor)
        : m_timer(executor)
    {
    }
    ~Timer() { m_timer.cancel(); }

    asio::steady_timer m_timer;
};

Runtime::Runtime()
    : m_workers(std::make_unique<asio::thread_pool>(std::max(2u, std::thread::hardware_concurrency())))
    // Blocking work waits on disks, children and devices, not on the processor.
    , m_blocking(std::make_unique<asio::thread_pool>(16))
{
}

Runtime::~Runtime()
{
    // Pending timers would otherwise keep the pools alive.
    m_workers->stop();
    m_blocking->stop();
    join();
}

void Runtime::spawn(std::function<void()> task) { asio::post(*m_workers, std::move(task)); }

void Runtime::post_blocking(std::function<void()> work) { asio::post(*m_blocking, std::move(work)); }

std::shared_ptr<Runtime::Timer> Runtime::after(std::chrono::milliseconds delay, std::function<void()> task)
{
    auto timer = std::make_shared<Timer>(m_workers->get_executor());
    timer->m_timer.expires_after(delay);
    timer->m_timer.async_wait([task = std::move(task)](boost::system::error_code error) {
        if (!error)
            task();
    });
    return timer;
}

void Runtime::join()
{
    m_workers->join();
    m_blocking->join();
}

} // namespace zephrin
