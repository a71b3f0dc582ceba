/*
 * Runs a child process to its end without holding a thread, by chaining asio handlers. run_async
 * spawns the child with pipes and wraps it in an AsyncRun, which reads both outputs, feeds the
 * input and watches for the exit. Those events arrive in no fixed order, so the end of a stream,
 * the reaping of the child and the end of the grace period each lead to check_done, which decides
 * whether the run is over. A time-out or a stop goes through kill first and then takes the same
 * way out. The result is posted to the caller's sequence behind any output pieces already posted
 * there.
 */
#include "base/process/process.h"

#include "base/async/runtime_asio.h"
#include "base/process/process_detail.h"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <sys/wait.h>
#include <unistd.h>

namespace zephrin::process {

namespace detail {

    // Blocks SIGPIPE for this thread during the write, so a reader that has gone shows up as EPIPE
    // and not as a signal that could end the process. The mask and the write's errno are put back
    // before returning, since write_input decides by errno.
    ssize_t write_without_sigpipe(int fd, char const* data, size_t size)
    {
        sigset_t pipe_only, old_mask;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        // A SIGPIPE that was already pending belongs to someone else and must stay pending, so the
        // one from this write is taken off below only when there was none before.
        bool was_pending = sigismember(&pending, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);
        ssize_t n = ::write(fd, data, size);
        int saved = errno;
        // The failed write left a SIGPIPE pending. It has to be consumed before the old mask
        // returns, or it would be delivered at that moment. The zero timeout makes this a poll
        // that cannot block.
        if (n < 0 && saved == EPIPE && !was_pending) {
            timespec zero {};
            while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) { }
        }
        pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
        errno = saved;
        return n;
    }

} // namespace detail

namespace {

    namespace asio = boost::asio;
    using Descriptor = asio::posix::stream_descriptor;

    // The most one read takes. Each run holds two such buffers, 131072 bytes together, for as long
    // as it lives.
    constexpr size_t READ_CHUNK = 65536;

    // One run of run_async. Every handler runs on the run's own strand, so its state
    // needs no lock; the handlers hold the run, which ends when the last of them goes.
    // When the runtime drops them unrun (shutdown), the destructor kills the tree.
    class AsyncRun : public std::enable_shared_from_this<AsyncRun> {
    public:
        // The state moves forward only: Running to Done, or Running to Killing to Done.
        enum class State {
            Running, // the child runs or its output is still coming
            Killing, // a time-out or stop killed the tree; the leader's end and the rest
                     // of the output are awaited, the output within the grace only
            Done, // the completion has been handed on
        };

        // The streams keep pointers into m_output and m_options of this same object, so a run must
        // stay at one address. run_async creates it in a shared_ptr and does not move it.
        AsyncRun(Runtime& runtime, RunOptions options, Sequence reply_on, RunCompletion completion, Child child)
            : m_runtime(runtime)
            , m_strand(make_strand_executor(runtime))
            , m_options(std::move(options))
            , m_reply_on(std::move(reply_on))
            , m_completion(std::move(completion))
            , m_child(std::move(child))
            , m_deadline(m_strand)
            , m_grace(m_strand)
        {
            m_out.text = &m_output.stdout_text;
            m_out.limit = m_options.stdout_limit;
            m_out.truncated = &m_output.stdout_truncated;
            m_out.sink = &m_options.on_stdout;
            m_err.text = &m_output.stderr_text;
            m_err.limit = m_options.stderr_limit;
            m_err.truncated = &m_output.stderr_truncated;
            m_err.sink = &m_options.on_stderr;
            // take_* passes ownership of the pipe ends to the asio descriptors, which close them
            // from here on.
            m_out.descriptor.emplace(m_strand, m_child.take_stdout());
            m_err.descriptor.emplace(m_strand, m_child.take_stderr());
            if (m_options.input && !m_options.input->empty()) {
                // write_input calls write directly, so the pipe must be non-blocking, or a large
                // input would hold a worker until the child had read it.
                int fd = m_child.take_stdin();
                ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
                m_input.emplace(m_strand, fd);
            } else {
                // Input that is set but empty still got a pipe in run_async. Closing it at once
                // gives the child end of file.
                m_child.close_stdin();
            }
        }

        ~AsyncRun()
        {
            // The pipes are still open here, which lets the kill find processes by the write ends
            // they hold. The members go after this body, and m_child reaps the child then.
            if (m_state != State::Done && m_child.running())
                kill_process_tree(m_child, open_pipes());
        }

        // Arms the time limit at once, from the hand-over, and starts the waits on the
        // strand.
        void start()
        {
            // shared_from_this needs an owning shared_ptr, so this cannot be part of the
            // constructor.
            auto self = shared_from_this();
            if (m_options.timeout) {
                m_deadline.expires_after(*m_options.timeout);
                m_deadline.async_wait([self](boost::system::error_code error) {
                    if (!error)
                        self->kill(Output::Ending::TimedOut);
                });
            }
            asio::post(m_strand, [self] { self->begin(); });
        }

    private:
        struct Stream {
            std::optional<Descriptor> descriptor;
            std::unique_ptr<char[]> buffer = std::make_unique<char[]>(READ_CHUNK);
            std::string* text = nullptr;
            size_t limit = 0;
            bool* truncated = nullptr;
            std::function<void(std::string_view)> const* sink = nullptr;

            bool open() const { return descriptor && descriptor->is_open(); }
        };

        void begin()
        {
            // A very short time limit can fire before this handler. If the run is merely Killing,
            // the waits below are still needed, because watch_exit leads to the reap that
            // check_done requires.
            if (m_state == State::Done)
                return;
            auto self = shared_from_this();
            if (m_options.stop.stop_possible()) {
                // The callback is stored in the run itself, so a strong reference here would be a
                // cycle that keeps the run alive.
                std::weak_ptr<AsyncRun> weak = self;
                // Runs on the thread that asks for the stop (or right here when it was
                // asked already): it only hands the kill to the strand.
                m_on_stop.emplace(m_options.stop, std::function<void()>([weak, strand = m_strand] {
                    // post never runs the kill inline. With a stop already requested, this
                    // callback runs inside the emplace above, before m_on_stop is fully set, and a
                    // finish at that point would reset it.
                    if (auto run = weak.lock())
                        asio::post(strand, [run] { run->kill(Output::Ending::Stopped); });
                }));
            }
            read(m_out);
            read(m_err);
            if (m_input)
                write_input();
            watch_exit();
        }

        void watch_exit()
        {
            auto self = shared_from_this();
            // The descriptor is duplicated because m_exit closes what it holds, while the Child
            // keeps and closes its own pidfd. A failed duplication falls back to the blocking
            // wait.
            int fd = m_child.exit_fd() >= 0 ? ::fcntl(m_child.exit_fd(), F_DUPFD_CLOEXEC, 0) : -1;
            if (fd < 0) {
                // No pidfd: a blocking-pool thread waits without reaping, and the reap
                // happens here.
                pid_t pid = m_child.pid();
                // WNOWAIT leaves the child unreaped, so its pid cannot pass to another process
                // before the handle takes the status. The follow-up arrives on m_reply_on and must
                // hop to the strand before touching the run.
                m_runtime.run_blocking(
                    [pid] {
                        siginfo_t info {};
                        while (
                            ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) { }
                    },
                    m_reply_on, [self] { asio::post(self->m_strand, [self] { self->on_exit(); }); });
                return;
            }
            m_exit.emplace(m_strand, fd);
            m_exit->async_wait(Descriptor::wait_read, [self](boost::system::error_code error) {
                if (!error)
                    self->on_exit();
            });
        }

        void on_exit()
        {
            if (m_state == State::Done)
                return;
            // A pidfd turns readable once the child has ended, so this reaps it.
            if (!m_child.try_wait())
                m_child.wait();
            check_done();
        }

        // Keeps one read outstanding per stream and starts the next from its handler, so pieces
        // stay in order and the buffer is not overwritten while in use. The stream reference stays
        // valid because the handler holds the run.
        void read(Stream& stream)
        {
            auto self = shared_from_this();
            stream.descriptor->async_read_some(asio::buffer(stream.buffer.get(), READ_CHUNK),
                [self, &stream](boost::system::error_code error, size_t size) {
                    if (self->m_state == State::Done)
                        return;
                    if (size > 0)
                        self->take(stream, size);
                    if (error == asio::error::operation_aborted)
                        return;
                    if (error && error != asio::error::eof) {
                        self->fail(Error::from_errno("", error.value()));
                        return;
                    }
                    // End of file: the closed descriptor is what tells check_done that this stream
                    // has ended.
                    if (error) {
                        stream.descriptor->close();
                        self->check_done();
                        return;
                    }
                    self->read(stream);
                });
        }

        // Keeps the first `limit` bytes and drops the rest, or hands every piece to the
        // sink on the completion's sequence.
        void take(Stream& stream, size_t size)
        {
            std::string_view piece(stream.buffer.get(), size);
            // The text is copied because the next read reuses the buffer. The sink pointer leads
            // into m_options, which the captured run keeps alive.
            if (stream.sink && *stream.sink) {
                m_reply_on.post(
                    [self = shared_from_this(), sink = stream.sink, text = std::string(piece)] { (*sink)(text); });
                return;
            }
            // With a limit of 100, 90 bytes kept and a piece of 30, room is 10: ten bytes are
            // appended and the stream is marked truncated. A piece that fits exactly does not set
            // the mark. The comparison keeps the unsigned subtraction from wrapping.
            size_t room = stream.limit > stream.text->size() ? stream.limit - stream.text->size() : 0;
            size_t kept = std::min(room, size);
            stream.text->append(piece.substr(0, kept));
            if (kept < size)
                *stream.truncated = true;
        }

        // Does one write per readiness and waits again for the rest: if 65536 of 200000 bytes go
        // through, the next write starts at offset 65536 with 134464 left. Closing after the last
        // byte is the child's end of file.
        void write_input()
        {
            auto self = shared_from_this();
            m_input->async_wait(Descriptor::wait_write, [self](boost::system::error_code error) {
                if (error || self->m_state != State::Running || !self->m_input || !self->m_input->is_open())
                    return;
                auto const& input = *self->m_options.input;
                ssize_t n = detail::write_without_sigpipe(self->m_input->native_handle(),
                    input.data() + self->m_input_written, input.size() - self->m_input_written);
                if (n > 0)
                    self->m_input_written += static_cast<size_t>(n);
                // A child that stops reading early is its own business, not a failure.
                if ((n < 0 && errno != EAGAIN && errno != EINTR) || self->m_input_written == input.size()) {
                    self->m_input->close();
                    return;
                }
                self->write_input();
            });
        }

        // The numbers are borrowed from the descriptors and hold only until those close, so
        // callers use them at once.
        std::vector<int> open_pipes()
        {
            std::vector<int> pipes;
            for (Stream* stream : { &m_out, &m_err }) {
                if (stream->open())
                    pipes.push_back(stream->descriptor->native_handle());
            }
            return pipes;
        }

        void kill(Output::Ending ending)
        {
            // The first of time-out and stop wins and sets the ending; a later one finds the state
            // changed and does nothing.
            if (m_state != State::Running)
                return;
            m_state = State::Killing;
            m_ending = ending;
            // Taken before the kill, since a status set afterwards could no longer be told from
            // the child's own end.
            m_output.exited_before_kill = m_child.status().has_value();
            kill_process_tree(m_child, open_pipes());
            if (m_input)
                m_input->close();
            if (m_options.kill_grace.count() <= 0) {
                // Without a grace period the run does not wait for remaining output, but
                // check_done still waits for the child's status.
                m_grace_over = true;
            } else {
                m_grace.expires_after(m_options.kill_grace);
                m_grace.async_wait([self = shared_from_this()](boost::system::error_code error) {
                    if (error)
                        return;
                    self->m_grace_over = true;
                    self->check_done();
                });
            }
            // The child may have been reaped long ago while a descendant held its output open. No
            // further exit event would come then, so the check has to be made here.
            check_done();
        }

        // The child's status is needed in both states. While Running, both streams must also have
        // ended, so a descendant that holds a pipe keeps the run going until the time limit or a
        // stop, if there is one.
        void check_done()
        {
            if (!m_child.status())
                return;
            bool output_ended = !m_out.open() && !m_err.open();
            if (m_state == State::Running && output_ended)
                finish(Output::Ending::Completed);
            else if (m_state == State::Killing && (output_ended || m_grace_over))
                finish(m_ending);
        }

        void close_everything()
        {
            // Set first, so handlers already queued see Done and leave the run alone.
            m_state = State::Done;
            // The pending timer handler holds the run; without the cancel, a run that ended early
            // would stay in memory until its time limit.
            m_deadline.cancel();
            m_grace.cancel();
            for (Stream* stream : { &m_out, &m_err }) {
                if (stream->open())
                    stream->descriptor->close();
            }
            if (m_input)
                m_input->close();
            if (m_exit)
                m_exit->close();
            m_on_stop.reset();
        }

        void finish(Output::Ending ending)
        {
            close_everything();
            m_output.ending = ending;
            m_output.status = *m_child.status();
            deliver(std::move(m_output));
        }

        void fail(Error error)
        {
            // The kill comes before the closing because it needs the open pipes, and before the
            // wait so that the wait does not last as long as the child would have.
            kill_process_tree(m_child, open_pipes());
            m_child.wait();
            close_everything();
            error.message = os_error_text(error.os_error);
            deliver(std::unexpected(std::move(error)));
        }

        void deliver(ErrorOr<Output> result)
        {
            // The result sits behind a shared pointer, so copying the task does not copy the
            // collected output.
            auto shared = std::make_shared<ErrorOr<Output>>(std::move(result));
            m_reply_on.post(
                [completion = std::move(m_completion), shared]() mutable { completion(std::move(*shared)); });
            reap_orphans(&m_runtime);
        }

        Runtime& m_runtime;
        // Declared ahead of the timers, which are constructed from it.
        asio::any_io_executor m_strand;
        RunOptions m_options;
        Sequence m_reply_on;
        RunCompletion m_completion;
        Child m_child;
        Output m_output;
        State m_state = State::Running;
        Output::Ending m_ending = Output::Ending::Completed;
        Stream m_out;
        Stream m_err;
        std::optional<Descriptor> m_input;
        size_t m_input_written = 0;
        std::optional<Descriptor> m_exit;
        asio::steady_timer m_deadline;
        asio::steady_timer m_grace;
        bool m_grace_over = false;
        // Declared last and so destroyed first, while the rest of the run is still whole.
        std::optional<std::stop_callback<std::function<void()>>> m_on_stop;
    };

} // namespace

void run_async(Runtime& runtime, RunOptions options, Sequence reply_on, RunCompletion completion)
{
    SpawnOptions spawn_options = options.spawn;
    // The caller's stream choices are overridden, because AsyncRun takes over both output pipes.
    spawn_options.stdin_stream = options.input ? Stream::Pipe : Stream::Null;
    spawn_options.stdout_stream = Stream::Pipe;
    spawn_options.stderr_stream = Stream::Pipe;
    auto child = Child::spawn(spawn_options);
    if (!child) {
        auto error = std::make_shared<Error>(std::move(child.error()));
        // A failed spawn is also reported through reply_on, so the completion has one path for
        // success and failure.
        reply_on.post([completion = std::move(completion), error] { completion(std::unexpected(*error)); });
        return;
    }
    auto run = std::make_shared<AsyncRun>(
        runtime, std::move(options), std::move(reply_on), std::move(completion), std::move(*child));
    run->start();
}

} // namespace zephrin::process
