// The blocking runner: run() starts a child, writes its input, reads its output with
// caps while it runs, and ends it on a stop request or at its time limit.

#include "base/process.h"

#include "base/process_detail.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <utility>

namespace zephrin::process {

using detail::close_fd;

namespace {

    // Keeps the first `limit` bytes of a stream and drops the rest, or hands every piece
    // to the sink when there is one.
    struct CappedReader {
        int fd = -1;
        std::string* text = nullptr;
        size_t limit = 0;
        bool* truncated = nullptr;
        std::function<void(std::string_view)> const* sink = nullptr;

        bool open() const { return fd >= 0; }

        // False at the end of the stream; an error text when reading failed.
        ErrorOr<bool> read_some()
        {
            char buffer[65536];
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN)
                    return true;
                return make_error(os_error_text(errno));
            }
            if (n == 0) {
                close_fd(fd);
                return false;
            }
            if (sink && *sink) {
                (*sink)(std::string_view(buffer, static_cast<size_t>(n)));
                return true;
            }
            size_t room = limit > text->size() ? limit - text->size() : 0;
            size_t kept = std::min(room, static_cast<size_t>(n));
            text->append(buffer, kept);
            if (kept < static_cast<size_t>(n))
                *truncated = true;
            return true;
        }
    };

    // Reads what is still on its way in the pipes, until both end or the time is up.
    void drain_for(CappedReader& out, CappedReader& err, std::chrono::milliseconds grace)
    {
        using Clock = std::chrono::steady_clock;
        auto deadline = Clock::now() + grace;
        while (out.open() || err.open()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                return;
            pollfd fds[2];
            CappedReader* readers[2];
            nfds_t count = 0;
            for (CappedReader* reader : { &out, &err }) {
                if (reader->open()) {
                    fds[count] = { reader->fd, POLLIN, 0 };
                    readers[count++] = reader;
                }
            }
            int ready = ::poll(fds, count, static_cast<int>(left));
            if (ready < 0 && errno != EINTR)
                return;
            for (nfds_t i = 0; ready > 0 && i < count; ++i) {
                if (fds[i].revents && !readers[i]->read_some())
                    close_fd(readers[i]->fd);
            }
        }
    }

    using SteadyClock = std::chrono::steady_clock;

    // One child of run(), from its start to its end: the output it has written so far,
    // its input still to write, and the descriptor a stop request wakes the poll with.
    // Lives on the stack of run()'s caller, which it blocks.
    class BlockingRun {
    public:
        BlockingRun(RunOptions const& options, Child child)
            : m_options(options)
            , m_child(std::move(child))
            , m_out { m_child.take_stdout(), &m_output.stdout_text, options.stdout_limit, &m_output.stdout_truncated,
                &options.on_stdout }
            , m_err { m_child.take_stderr(), &m_output.stderr_text, options.stderr_limit, &m_output.stderr_truncated,
                &options.on_stderr }
        {
            if (options.input) {
                m_input_fd = m_child.take_stdin();
                ::fcntl(m_input_fd, F_SETFL, ::fcntl(m_input_fd, F_GETFL) | O_NONBLOCK);
                if (options.input->empty())
                    close_fd(m_input_fd);
            }
            // A stop request wakes the poll below through this descriptor.
            if (options.stop.stop_possible()) {
                m_wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
                m_on_stop.emplace(options.stop, std::function<void()>([wake_fd = m_wake_fd] {
                    uint64_t one = 1;
                    [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
                }));
            }
        }

        ~BlockingRun()
        {
            m_on_stop.reset();
            close_fd(m_wake_fd);
            close_fd(m_out.fd);
            close_fd(m_err.fd);
        }

        BlockingRun(BlockingRun const&) = delete;
        BlockingRun& operator=(BlockingRun const&) = delete;

        // Waits for the child's end and both pipes' ends, the deadline or a stop.
        ErrorOr<Output> run_until_end(std::optional<SteadyClock::time_point> deadline)
        {
            while (true) {
                if (!m_child.status())
                    m_child.try_wait();
                if (!m_out.open() && !m_err.open() && m_child.status())
                    break;
                if (m_options.stop.stop_requested())
                    return kill_and_end(Output::Ending::Stopped);

                auto watched = descriptors_to_watch();
                int wait_ms = -1;
                if (!m_child.status() && m_child.exit_fd() < 0)
                    wait_ms = 20; // no pidfd: look at the child now and then
                if (deadline) {
                    auto left
                        = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - SteadyClock::now()).count();
                    if (left <= 0)
                        return kill_and_end(Output::Ending::TimedOut);
                    wait_ms = wait_ms < 0 ? static_cast<int>(left) : std::min<int>(wait_ms, static_cast<int>(left));
                }

                int ready = ::poll(watched.fds.data(), watched.fds.size(), wait_ms);
                if (ready < 0) {
                    if (errno == EINTR)
                        continue;
                    int saved = errno;
                    m_child.kill_group(SIGKILL);
                    m_child.wait();
                    return make_error(os_error_text(saved));
                }
                if (auto served = serve_ready(watched); !served)
                    return std::unexpected(served.error());
            }
            close_fd(m_input_fd);
            m_output.status = *m_child.status();
            m_output.ending = Output::Ending::Completed;
            reap_orphans();
            return std::move(m_output);
        }

    private:
        enum class Source { Input, Out, Err, Exit, Wake };
        struct Watched {
            std::vector<pollfd> fds;
            std::vector<Source> sources;
        };

        Watched descriptors_to_watch() const
        {
            Watched watched;
            auto watch = [&](int fd, short events, Source source) {
                watched.fds.push_back({ fd, events, 0 });
                watched.sources.push_back(source);
            };
            if (m_input_fd >= 0)
                watch(m_input_fd, POLLOUT, Source::Input);
            if (m_out.open())
                watch(m_out.fd, POLLIN, Source::Out);
            if (m_err.open())
                watch(m_err.fd, POLLIN, Source::Err);
            if (!m_child.status() && m_child.exit_fd() >= 0)
                watch(m_child.exit_fd(), POLLIN, Source::Exit);
            if (m_wake_fd >= 0)
                watch(m_wake_fd, POLLIN, Source::Wake);
            return watched;
        }

        // Handles every descriptor the poll found ready; an error reading the output
        // kills the child and ends the run.
        ErrorOr<void> serve_ready(Watched const& watched)
        {
            for (size_t i = 0; i < watched.fds.size(); ++i) {
                if (!watched.fds[i].revents)
                    continue;
                switch (watched.sources[i]) {
                case Source::Input:
                    write_some_input();
                    break;
                case Source::Out:
                case Source::Err: {
                    auto& reader = watched.sources[i] == Source::Out ? m_out : m_err;
                    if (auto result = reader.read_some(); !result) {
                        m_child.kill_group(SIGKILL);
                        m_child.wait();
                        return std::unexpected(result.error());
                    }
                    break;
                }
                case Source::Exit:
                    m_child.try_wait();
                    break;
                case Source::Wake:
                    break;
                }
            }
            return {};
        }

        void write_some_input()
        {
            auto const& input = *m_options.input;
            ssize_t n = detail::write_without_sigpipe(
                m_input_fd, input.data() + m_input_written, input.size() - m_input_written);
            if (n > 0)
                m_input_written += static_cast<size_t>(n);
            // A child that stops reading early is its own business, not a failure.
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || m_input_written == input.size())
                close_fd(m_input_fd);
        }

        ErrorOr<Output> kill_and_end(Output::Ending ending)
        {
            m_output.exited_before_kill = m_child.status().has_value();
            int const pipes[] = { m_out.fd, m_err.fd };
            kill_process_tree(m_child, pipes);
            m_output.status = m_child.wait();
            m_output.ending = ending;
            close_fd(m_input_fd);
            drain_for(m_out, m_err, m_options.kill_grace);
            reap_orphans();
            return std::move(m_output);
        }

        RunOptions const& m_options;
        Child m_child;
        Output m_output;
        CappedReader m_out;
        CappedReader m_err;
        int m_input_fd = -1;
        size_t m_input_written = 0;
        int m_wake_fd = -1;
        std::optional<std::stop_callback<std::function<void()>>> m_on_stop;
    };

} // namespace

ErrorOr<Output> run(RunOptions const& options)
{
    auto started = SteadyClock::now();

    SpawnOptions spawn_options = options.spawn;
    spawn_options.stdin_stream = options.input ? Stream::Pipe : Stream::Null;
    spawn_options.stdout_stream = Stream::Pipe;
    spawn_options.stderr_stream = Stream::Pipe;
    BlockingRun running(options, TRY(Child::spawn(spawn_options)));

    std::optional<SteadyClock::time_point> deadline;
    if (options.timeout)
        deadline = started + *options.timeout;
    return running.run_until_end(deadline);
}

} // namespace zephrin::process
