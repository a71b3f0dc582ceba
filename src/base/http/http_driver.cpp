#include "base/http/http_driver.h"

#include "base/http/http_transfer.h"
#include "base/process/descriptors.h"

#include "base/async/shutdown_hook.h"
#include <curl/curl.h>

#include <charconv>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <set>

#include <type_traits>

static_assert(std::is_same_v<curl_socket_t, int>);

namespace zephrin::http::detail {

namespace {
    // The descriptors open now, but the one the listing itself reads through.
    std::set<int> open_descriptors()
    {
        std::set<int> descriptors;
        DIR* folder = ::opendir("/proc/self/fd");
        if (!folder)
            return descriptors;
        while (dirent* entry = ::readdir(folder)) {
            int fd = -1;
            std::string_view name = entry->d_name;
            if (std::from_chars(name.data(), name.data() + name.size(), fd).ec == std::errc() && fd != ::dirfd(folder))
                descriptors.insert(fd);
        }
        ::closedir(folder);
        return descriptors;
    }

    // libcurl makes a multi handle's wake-up pair of sockets without close-on-exec, so
    // every child the program starts, and the program itself after a restart (an exec),
    // would hold it. The descriptors that appeared meanwhile are made close-on-exec; any
    // other thread's among them is one already.
    CURLM* make_multi_handle()
    {
        auto const before = open_descriptors();
        CURLM* multi = curl_multi_init();
        for (int fd : open_descriptors()) {
            if (before.contains(fd))
                continue;
            if (int flags = ::fcntl(fd, F_GETFD); flags >= 0 && !(flags & FD_CLOEXEC))
                ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        }
        return multi;
    }
}

// Without the runtime (asio's own way of making a service): on the shared loop.
Driver::Driver(asio::execution_context& context)
    : Driver(context, nullptr)
{
}

Driver::Driver(asio::execution_context& context, Runtime* runtime)
    : service(context)
    , m_own(runtime && runtime->worker_count() > 1 ? std::make_unique<asio::io_context>(1) : nullptr)
    , m_strand(
          asio::make_strand(m_own ? m_own->get_executor() : static_cast<asio::io_context&>(context).get_executor()),
          &m_gate)
    , m_timer(m_strand)
    , m_sequence(std::make_shared<StrandOfDriver>(m_strand))
{
    if (m_own) {
        m_keep_running.emplace(m_own->get_executor());
        m_thread.emplace(*m_own, keep_alive_of(*runtime));
        m_thread->start(1);
        m_shutdown_hook = on_shutdown(*runtime, [this] { stop_own_thread(); });
    }
}

Driver::~Driver()
{
    if (m_multi)
        curl_multi_cleanup(m_multi);
}

// On the strand: the multi handle, made by the first request that finds the
// library and a descriptor for it; until then each request fails with the
// reason, and the next one tries again.
ErrorOr<void> Driver::ready()
{
    if (m_multi)
        return {};
    TRY(initialise_curl());
    errno = 0;
    m_multi = make_multi_handle();
    if (!m_multi) {
        int const error = errno;
        auto failure = curl_library_failure();
        if (!failure.empty())
            return std::unexpected(make_http_error(ErrorKind::Failed, "the HTTP client is unavailable: " + failure));
        return std::unexpected(make_http_error(ErrorKind::Io,
            "the HTTP client cannot start: " + (error ? os_error_text(error) : std::string("no memory")), error));
    }
    // libcurl makes the multi handle's wake-up socket pair without close-on-exec
    // and has no option to ask for it.
    descriptors::close_on_exec_all_but_inherited();
    curl_multi_setopt(m_multi, CURLMOPT_SOCKETFUNCTION, &Driver::socket_callback);
    curl_multi_setopt(m_multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(m_multi, CURLMOPT_TIMERFUNCTION, &Driver::timer_callback);
    curl_multi_setopt(m_multi, CURLMOPT_TIMERDATA, this);
    // The requests are held within the admission's bound before they reach curl; at it,
    // curl closes an idle connection to make room for a new one.
    curl_multi_setopt(m_multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(m_admission.bound()));
    return {};
}

// On the strand: the transfer's current easy handle joins the multi handle, and
// curl starts on it at once when it asks to (it always does for a new handle),
// unless curl is running already (a redirect's next hop, begun as the last
// ends): a task of its own then, as before.
void Driver::add(CURL* easy, std::shared_ptr<AsyncTransfer> transfer)
{
    m_transfers.emplace(easy, std::move(transfer));
    m_adding = true;
    curl_multi_add_handle(m_multi, easy);
    m_adding = false;
    if (std::exchange(m_due_now, false)) {
        if (m_acting)
            post_timeout_action();
        else
            act(CURL_SOCKET_TIMEOUT, 0);
    }
}

// On the strand, never from inside a curl callback.
void Driver::remove(CURL* easy)
{
    curl_multi_remove_handle(m_multi, easy);
    m_transfers.erase(easy);
}

void Driver::shutdown()
{
    stop_own_thread();
    // A thread that starts a request may be in a turn of curl of its own still.
    auto stop = [this] { stop_under_gate(); };
    m_gate.run(stop);
}

void Driver::stop_under_gate()
{
    m_stopping = true;
    m_timer.cancel();
    m_resolver.shutdown();
    for (auto& [fd, watch] : m_watches) {
        watch->gone = true;
        watch->descriptor.release();
    }
    m_watches.clear();
    for (auto& [host, transfer] : m_admission.take_waiters())
        abandon_waiting(*transfer);
    auto transfers = std::move(m_transfers);
    for (auto& [easy, transfer] : transfers) {
        if (m_multi)
            curl_multi_remove_handle(m_multi, easy);
    }
    abandon_all(transfers);
}

// Ends the loop of its own (what is queued on it stays, unrun, until the service
// goes) and joins its thread. The thread that shuts the runtime down, or the
// service's own shutdown after it; never that thread itself.
void Driver::stop_own_thread()
{
    std::lock_guard lock(m_stop_mutex);
    if (!m_own)
        return;
    m_keep_running.reset();
    m_own->stop();
    if (m_thread)
        m_thread->join();
}

int Driver::socket_callback(CURL*, curl_socket_t fd, int what, void* self_pointer, void*)
{
    auto* self = static_cast<Driver*>(self_pointer);
    if (self->m_stopping)
        return 0;
    auto found = self->m_watches.find(fd);
    if (what == CURL_POLL_REMOVE) {
        if (found != self->m_watches.end()) {
            found->second->gone = true;
            found->second->descriptor.release();
            self->m_watches.erase(found);
        }
        return 0;
    }
    std::shared_ptr<Watch> watch;
    if (found == self->m_watches.end()) {
        watch = std::make_shared<Watch>(self->m_strand, fd);
        self->m_watches.emplace(fd, watch);
    } else {
        watch = found->second;
    }
    watch->wanted = what;
    self->arm(fd, watch);
    return 0;
}

int Driver::timer_callback(CURLM*, long timeout_ms, void* self_pointer)
{
    auto* self = static_cast<Driver*>(self_pointer);
    if (self->m_stopping)
        return 0;
    self->m_timer.cancel();
    if (timeout_ms < 0)
        return 0;
    if (timeout_ms == 0) {
        // "At once" (a request just added, a connection ready): right after the
        // call that added it, or the strand's next task, instead of a round through
        // the reactor's timer queue and a wake-up of its thread. A run that finds
        // nothing due does nothing.
        if (self->m_adding)
            self->m_due_now = true;
        else
            self->post_timeout_action();
        return 0;
    }
    self->m_timer.expires_after(std::chrono::milliseconds(timeout_ms));
    self->m_timer.async_wait([self](boost::system::error_code error) {
        if (!error && !self->m_stopping)
            self->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
}

// Waits for what curl wants of the socket. The reactor reports edges, and curl
// may leave bytes unread (a paused transfer, a burst larger than it reads at
// once), so a socket that is ready already is handed back at once.
void Driver::arm(curl_socket_t fd, std::shared_ptr<Watch> const& watch)
{
    auto arm_one = [&](bool& waiting, int flag, asio::posix::descriptor_base::wait_type type, short event, int select) {
        if (!(watch->wanted & flag) || waiting)
            return;
        waiting = true;
        auto done = [this, fd, watch, &waiting, select](boost::system::error_code error) {
            waiting = false;
            if (watch->gone || m_stopping || error == asio::error::operation_aborted)
                return;
            act(fd, error ? CURL_CSELECT_ERR : select);
            if (!watch->gone)
                arm(fd, watch);
        };
        pollfd ready { fd, event, 0 };
        if (::poll(&ready, 1, 0) > 0)
            asio::post(m_strand, [done] { done({}); });
        else
            watch->descriptor.async_wait(type, done);
    };
    arm_one(watch->reading, CURL_POLL_IN, asio::posix::descriptor_base::wait_read, POLLIN, CURL_CSELECT_IN);
    arm_one(watch->writing, CURL_POLL_OUT, asio::posix::descriptor_base::wait_write, POLLOUT, CURL_CSELECT_OUT);
}

void Driver::post_timeout_action()
{
    asio::post(m_strand, [this] {
        if (!m_stopping)
            act(CURL_SOCKET_TIMEOUT, 0);
    });
}

void Driver::act(curl_socket_t fd, int events)
{
    int running = 0;
    bool const outer = !std::exchange(m_acting, true);
    curl_multi_socket_action(m_multi, fd, events, &running);
    turn_done();
    if (outer)
        m_acting = false;
}

void Driver::turn_done()
{
    // Also after a paused transfer goes on (unpause), which runs curl outside act().
    bool const outer = !std::exchange(m_acting, true);
    auto unposted = std::exchange(m_holding_bytes, {});
    for (auto const& transfer : unposted)
        transfer->post_unposted();
    finish_done();
    if (outer)
        m_acting = false;
}

void Driver::finish_done()
{
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(m_multi, &left)) {
        if (message->msg != CURLMSG_DONE)
            continue;
        auto found = m_transfers.find(message->easy_handle);
        if (found == m_transfers.end())
            continue;
        auto transfer = found->second;
        transfer->hop_done(message->data.result);
    }
}

void Driver::give_back_room(std::string const& host)
{
    m_admission.give_back(host);
    hand_out_room();
}

void Driver::hand_out_room()
{
    m_admission.hand_out([this](std::shared_ptr<AsyncTransfer> const& transfer) {
        transfer->m_holds_room = true;
        transfer->m_room_waiter.reset();
        // Outside the call that gave the room back, which may be inside a turn of curl.
        asio::post(m_strand, [transfer] { transfer->room_given(); });
    });
}

void Driver::abandon_waiting(AsyncTransfer& transfer) { transfer.abandon(); }

void Driver::abandon_all(std::unordered_map<CURL*, std::shared_ptr<AsyncTransfer>>& transfers)
{
    for (auto& [easy, transfer] : transfers)
        transfer->abandon();
    transfers.clear();
}

ErrorOr<Driver*> driver_of(Runtime& runtime)
{
    auto& context = asio::query(worker_executor(runtime), asio::execution::context);
    if (!asio::has_service<Driver>(context)) {
        static std::mutex making;
        std::lock_guard lock(making);
        if (!asio::has_service<Driver>(context)) {
            try {
                return &asio::make_service<Driver>(context, &runtime);
            } catch (boost::system::system_error const& failure) {
                int const error = failure.code().value();
                return std::unexpected(
                    make_http_error(ErrorKind::Io, "the HTTP client cannot start: " + os_error_text(error), error));
            }
        }
    }
    return &asio::use_service<Driver>(context);
}

} // namespace zephrin::http::detail
