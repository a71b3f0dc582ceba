// The driver of bench/harness_per_call.py: callers of the headless harness (or of a
// stand-in that speaks its lines) with a number of calls in flight, in C++ so that the
// driver is never what limits the side it drives.
//
//     harness_callers [--callers N] [--calls N] [--warmup N] [--gather-calls | --threads]
//                     [--perf EVENTS] -- COMMAND...
//
// It starts COMMAND with its standard input a pipe and its answers on descriptor 3
// (standard output and error go to /dev/null), waits for the answer of a first call
// (the side is ready), runs --warmup calls, and then --calls measured calls. N callers
// each keep one "greet" call in flight: a caller sends its next call when its answer
// arrives. --callers 0 puts every measured call in flight at once (a piped batch: the
// calls are written as fast as the side takes them). Every answer is checked against
// the greeting the call must produce, byte for byte.
//
// One thread drives every caller, so the driver costs a side little: each caller's next
// call is written with a write of its own as its answer is read. --gather-calls writes
// the next calls of the answers that one read brought in one write instead (callers
// answered at the same moment in step); --threads makes each caller a thread of its own
// (callers drift apart, and each answer costs the driver a wake-up of its caller).
//
// Prints one JSON object: ready_ms, calls, wall_s (the first measured call written to
// the last answer read), per_call_us, latency percentiles in µs (p50, p90, p99, max;
// a call's latency runs from its write to the read that brought its answer), the
// driver's own CPU time and the side's (every thread, from the scheduler's counters)
// over the measured calls, the number of reads and writes the driver made, and exit_s,
// the end of the side's input to its end.
//
// It also gives counts that a busy machine does not change much, per measured call, for
// comparing builds where no time can be trusted: the side's voluntary context switches
// (each a sleep that a wake-up ends), its involuntary ones, and its read-like and
// write-like system calls, all threads (from /proc). --perf EVENTS (a perf event list,
// e.g. raw_syscalls:sys_enter,syscalls:sys_enter_epoll_wait,syscalls:sys_enter_futex)
// attaches `perf stat` to the side and counts those events over the measured calls
// alone, given per call under "perf".

#include "driver_support.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <poll.h>
#include <semaphore>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <thread>
#include <type_traits>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

using bench_driver::count_of;
using bench_driver::counts_of;
using bench_driver::cpu_ns_of;
using bench_driver::fail;
using bench_driver::fail_errno;

void append_call(std::string& out, uint64_t id)
{
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, id).ptr;
    std::string_view number(digits, static_cast<size_t>(end - digits));
    out.append("{\"id\":").append(number).append(",\"cmd\":\"greet\",\"args\":{\"name\":\"caller ");
    out.append(number).append("\"}}\n");
}

// The answer a call must get, as a line without its end.
bool is_expected_answer(std::string_view line, uint64_t& id)
{
    constexpr std::string_view HEAD = "{\"id\":";
    if (!line.starts_with(HEAD))
        return false;
    char const* digits = line.data() + HEAD.size();
    auto parsed = std::from_chars(digits, line.data() + line.size(), id);
    if (parsed.ec != std::errc())
        return false;
    std::string_view number(digits, static_cast<size_t>(parsed.ptr - digits));
    std::string_view rest = line.substr(HEAD.size() + number.size());
    constexpr std::string_view OK = ",\"ok\":\"Hello, caller ";
    constexpr std::string_view TAIL = "! You've been greeted from the native side.\"}";
    return rest.size() == OK.size() + number.size() + TAIL.size() && rest.starts_with(OK)
        && rest.substr(OK.size(), number.size()) == number && rest.ends_with(TAIL);
}

struct Side {
    pid_t pid = -1;
    int calls_fd = -1; // our end of its standard input, non-blocking
    int answers_fd = -1; // our end of its descriptor 3
};

Side start_side(char** command)
{
    int in[2];
    int answers[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(answers, O_CLOEXEC) != 0)
        fail_errno("pipe");
    pid_t pid = ::fork();
    if (pid < 0)
        fail_errno("fork");
    if (pid == 0) {
        int null = ::open("/dev/null", O_RDWR);
        if (null < 0 || ::dup2(in[0], 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0 || ::dup2(answers[1], 3) < 0)
            _exit(127);
        ::execvp(command[0], command);
        _exit(127);
    }
    ::close(in[0]);
    ::close(answers[1]);
    ::fcntl(in[1], F_SETFL, O_NONBLOCK);
    return { pid, in[1], answers[0] };
}

// Calls in flight over one side: the out buffer, the line reader, the send times.
class Driver {
public:
    Driver(Side side, bool one_write_per_call)
        : m_side(side)
        , m_one_write_per_call(one_write_per_call)
    {
    }

    // Runs calls [first, first + count) with `window` in flight; records latencies when
    // `latencies` is given.
    void run(uint64_t first, uint64_t count, uint64_t window, std::vector<uint32_t>* latencies)
    {
        m_sent.assign(count, {});
        m_first = first;
        m_first_sent = {};
        uint64_t next = first;
        uint64_t const end = first + count;
        uint64_t answered = 0;
        for (; next < end && next - first < window; ++next)
            queue_call(next, /*flush_each=*/false);
        flush();
        while (answered < count) {
            pollfd waits[2] = { { m_side.answers_fd, POLLIN, 0 }, { m_side.calls_fd, POLLOUT, 0 } };
            bool const writing = m_out_offset < m_out.size();
            if (::poll(waits, writing ? 2 : 1, -1) < 0) {
                if (errno == EINTR)
                    continue;
                fail_errno("poll");
            }
            if (writing && waits[1].revents != 0)
                flush();
            if (waits[0].revents == 0)
                continue;
            ssize_t got = ::read(m_side.answers_fd, m_buffer, sizeof m_buffer);
            ++m_reads;
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                fail("the side closed its answers before the last one");
            auto const now = Clock::now();
            m_pending.append(m_buffer, static_cast<size_t>(got));
            size_t start = 0;
            for (size_t line_end; (line_end = m_pending.find('\n', start)) != std::string::npos; start = line_end + 1) {
                uint64_t id = 0;
                std::string_view line(m_pending.data() + start, line_end - start);
                if (!is_expected_answer(line, id) || id < first || id >= end) {
                    std::fprintf(
                        stderr, "harness_callers: unexpected line: %.*s\n", static_cast<int>(line.size()), line.data());
                    std::exit(2);
                }
                auto& sent = m_sent[id - first];
                if (sent == Clock::time_point {})
                    fail("an answer to a call not sent, or answered twice");
                if (latencies)
                    latencies->push_back(static_cast<uint32_t>(
                        std::chrono::duration_cast<std::chrono::nanoseconds>(now - sent).count()));
                sent = Clock::time_point::min();
                ++answered;
                m_last_answer = now;
                if (next < end)
                    queue_call(next++, m_one_write_per_call);
            }
            m_pending.erase(0, start);
            flush();
        }
    }

    Clock::time_point first_sent() const { return m_first_sent; }
    Clock::time_point last_answer() const { return m_last_answer; }
    uint64_t reads() const { return m_reads; }
    uint64_t writes() const { return m_writes; }

private:
    void queue_call(uint64_t id, bool flush_each)
    {
        append_call(m_out, id);
        m_queued.push_back(id);
        if (flush_each)
            flush();
    }

    // Writes what the pipe takes now; a call's time starts when its last byte is written.
    void flush()
    {
        while (m_out_offset < m_out.size()) {
            ssize_t n = ::write(m_side.calls_fd, m_out.data() + m_out_offset, m_out.size() - m_out_offset);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EAGAIN)
                break;
            if (n < 0)
                fail_errno("write");
            ++m_writes;
            m_out_offset += static_cast<size_t>(n);
        }
        auto const now = Clock::now();
        // Lines wholly written get their send time.
        size_t written_lines = 0;
        size_t offset = m_out_written_lines_end;
        for (uint64_t id : m_queued) {
            size_t line_end = m_out.find('\n', offset);
            if (line_end == std::string::npos || line_end >= m_out_offset)
                break;
            if (id == m_first)
                m_first_sent = now;
            m_sent[id - m_first] = now;
            offset = line_end + 1;
            ++written_lines;
        }
        m_queued.erase(m_queued.begin(), m_queued.begin() + static_cast<long>(written_lines));
        m_out_written_lines_end = offset;
        if (m_out_offset == m_out.size()) {
            m_out.clear();
            m_out_offset = 0;
            m_out_written_lines_end = 0;
        }
    }

    Side m_side;
    bool m_one_write_per_call;
    std::vector<Clock::time_point> m_sent;
    uint64_t m_first = 0;
    std::string m_out;
    size_t m_out_offset = 0;
    size_t m_out_written_lines_end = 0;
    std::vector<uint64_t> m_queued;
    std::string m_pending;
    char m_buffer[65536];
    Clock::time_point m_first_sent {};
    Clock::time_point m_last_answer {};
    uint64_t m_reads = 0;
    uint64_t m_writes = 0;
};

// The same calls from callers that are threads of their own: each writes its own call
// with its own write and sleeps until a reader thread, which reads every answer, wakes
// it with its answer. Callers then drift apart as independent callers do, where the
// loop above keeps them in step.
class ThreadedDriver {
public:
    explicit ThreadedDriver(Side side)
        : m_side(side)
    {
        // Blocking writes: each caller waits for the pipe alone.
        ::fcntl(m_side.calls_fd, F_SETFL, 0);
    }

    void run(uint64_t first, uint64_t count, uint64_t callers, std::vector<uint32_t>* latencies)
    {
        callers = std::min(callers, count);
        m_sent = std::make_unique<std::atomic<int64_t>[]>(count);
        std::vector<std::unique_ptr<std::binary_semaphore>> answered;
        for (uint64_t c = 0; c < callers; ++c)
            answered.push_back(std::make_unique<std::binary_semaphore>(0));
        std::vector<std::thread> threads;
        m_first_sent = Clock::time_point::max();
        for (uint64_t c = 0; c < callers; ++c) {
            threads.emplace_back([&, c] {
                std::string line;
                for (uint64_t id = first + c; id < first + count; id += callers) {
                    line.clear();
                    append_call(line, id);
                    auto const now = Clock::now();
                    m_sent[id - first].store(now.time_since_epoch().count(), std::memory_order_release);
                    for (size_t off = 0; off < line.size();) {
                        ssize_t n = ::write(m_side.calls_fd, line.data() + off, line.size() - off);
                        if (n < 0 && errno == EINTR)
                            continue;
                        if (n < 0)
                            fail_errno("write");
                        off += static_cast<size_t>(n);
                    }
                    answered[c]->acquire();
                }
            });
        }
        uint64_t got_answers = 0;
        while (got_answers < count) {
            ssize_t got = ::read(m_side.answers_fd, m_buffer, sizeof m_buffer);
            ++m_reads;
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                fail("the side closed its answers before the last one");
            auto const now = Clock::now();
            m_pending.append(m_buffer, static_cast<size_t>(got));
            size_t start = 0;
            for (size_t line_end; (line_end = m_pending.find('\n', start)) != std::string::npos; start = line_end + 1) {
                uint64_t id = 0;
                std::string_view line(m_pending.data() + start, line_end - start);
                if (!is_expected_answer(line, id) || id < first || id >= first + count) {
                    std::fprintf(
                        stderr, "harness_callers: unexpected line: %.*s\n", static_cast<int>(line.size()), line.data());
                    std::exit(2);
                }
                auto const sent
                    = Clock::time_point(Clock::duration(m_sent[id - first].load(std::memory_order_acquire)));
                if (latencies)
                    latencies->push_back(static_cast<uint32_t>(
                        std::chrono::duration_cast<std::chrono::nanoseconds>(now - sent).count()));
                m_first_sent = std::min(m_first_sent, sent);
                m_last_answer = now;
                ++got_answers;
                answered[(id - first) % callers]->release();
            }
            m_pending.erase(0, start);
        }
        for (auto& thread : threads)
            thread.join();
    }

    Clock::time_point first_sent() const { return m_first_sent; }
    Clock::time_point last_answer() const { return m_last_answer; }
    uint64_t reads() const { return m_reads; }
    uint64_t writes() const { return 0; }

private:
    Side m_side;
    // Written by a caller before its write, read by the reader after the answer.
    std::unique_ptr<std::atomic<int64_t>[]> m_sent;
    std::string m_pending;
    char m_buffer[65536];
    Clock::time_point m_first_sent {};
    Clock::time_point m_last_answer {};
    uint64_t m_reads = 0;
};

// `perf stat` attached to the side, counting only between enable() and finish().
class PerfCounts {
public:
    PerfCounts(pid_t side, std::string const& events)
    {
        char path[] = "/tmp/harness-callers-perf-XXXXXX";
        int file = ::mkstemp(path);
        if (file < 0)
            fail_errno("mkstemp");
        ::close(file);
        m_path = path;
        int control[2];
        int ack[2];
        if (::pipe(control) != 0 || ::pipe(ack) != 0)
            fail_errno("pipe");
        std::string const pid = std::to_string(side);
        std::string const fds = "fd:" + std::to_string(control[0]) + "," + std::to_string(ack[1]);
        m_pid = ::fork();
        if (m_pid < 0)
            fail_errno("fork");
        if (m_pid == 0) {
            ::close(control[1]);
            ::close(ack[0]);
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            char const* line[] = { "perf", "stat", "-x,", "-D", "-1", "--control", fds.c_str(), "-e", events.c_str(),
                "-p", pid.c_str(), "-o", m_path.c_str(), nullptr };
            ::execvp("perf", const_cast<char**>(line));
            _exit(127);
        }
        ::close(control[0]);
        ::close(ack[1]);
        m_control = control[1];
        m_ack = ack[0];
    }

    // Once perf has acknowledged, the events count.
    void enable() { command("enable\n"); }

    // Stops counting and gives each event's count divided by `calls`, as JSON members.
    std::string finish(uint64_t calls)
    {
        command("disable\n");
        ::kill(m_pid, SIGINT);
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) { }
        ::close(m_control);
        ::close(m_ack);
        std::string members;
        FILE* file = std::fopen(m_path.c_str(), "r");
        char line[512];
        while (file && std::fgets(line, sizeof line, file)) {
            // value,unit,event,...; comments and blank lines start otherwise.
            std::string_view text(line);
            size_t first = text.find(',');
            size_t second = first == std::string_view::npos ? first : text.find(',', first + 1);
            size_t third = second == std::string_view::npos ? second : text.find(',', second + 1);
            if (third == std::string_view::npos || text.front() == '#')
                continue;
            double value = 0;
            auto parsed = std::from_chars(text.data(), text.data() + first, value);
            if (parsed.ec != std::errc())
                continue;
            char member[160];
            std::snprintf(member, sizeof member, "%s\"%.*s\":%.4f", members.empty() ? "" : ",",
                static_cast<int>(third - second - 1), text.data() + second + 1, value / static_cast<double>(calls));
            members += member;
        }
        if (file)
            std::fclose(file);
        ::unlink(m_path.c_str());
        return "{" + members + "}";
    }

private:
    void command(char const* text)
    {
        char ack[8];
        if (::write(m_control, text, std::strlen(text)) < 0 || ::read(m_ack, ack, sizeof ack) <= 0)
            fail("perf stat did not start (is perf installed, and may it attach?)");
    }

    pid_t m_pid = -1;
    int m_control = -1;
    int m_ack = -1;
    std::string m_path;
};

double percentile(std::vector<uint32_t> const& sorted, double fraction)
{
    size_t index = std::min(sorted.size() - 1, static_cast<size_t>(fraction * static_cast<double>(sorted.size())));
    return sorted[index] / 1000.0;
}

template<typename D> D make_driver(Side side, bool one_write_per_call)
{
    if constexpr (std::is_same_v<D, Driver>)
        return D(side, one_write_per_call);
    else
        return D(side);
}

template<typename D>
int measure(char** command, uint64_t callers, uint64_t calls, uint64_t warmup, bool one_write_per_call,
    std::string const& perf_events)
{
    auto const started = Clock::now();
    Side side = start_side(command);
    D driver = make_driver<D>(side, one_write_per_call);
    // Id 0 is the first call: the side is ready when it is answered.
    driver.run(0, 1, 1, nullptr);
    double const ready_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    if (warmup > 0)
        driver.run(1, warmup, callers == 0 ? 8 : callers, nullptr);

    std::vector<uint32_t> latencies;
    latencies.reserve(calls);
    std::optional<PerfCounts> perf;
    if (!perf_events.empty()) {
        perf.emplace(side.pid, perf_events);
        perf->enable();
    }
    auto const counts_before = counts_of(side.pid);
    uint64_t const side_cpu_before = cpu_ns_of(side.pid);
    uint64_t const driver_cpu_before = cpu_ns_of(::getpid());
    uint64_t const reads_before = driver.reads();
    uint64_t const writes_before = driver.writes();
    driver.run(1 + warmup, calls, callers == 0 ? calls : callers, &latencies);
    uint64_t const side_cpu = cpu_ns_of(side.pid) - side_cpu_before;
    uint64_t const driver_cpu = cpu_ns_of(::getpid()) - driver_cpu_before;
    auto const counts_after = counts_of(side.pid);
    std::string const perf_counts = perf ? perf->finish(calls) : "{}";
    auto per_call = [calls](uint64_t after, uint64_t before) {
        return static_cast<double>(after - before) / static_cast<double>(calls);
    };
    double const wall = std::chrono::duration<double>(driver.last_answer() - driver.first_sent()).count();

    auto const input_ended = Clock::now();
    ::close(side.calls_fd);
    int status = 0;
    while (::waitpid(side.pid, &status, 0) < 0 && errno == EINTR) { }
    double const exit_s = std::chrono::duration<double>(Clock::now() - input_ended).count();
    ::close(side.answers_fd);

    std::sort(latencies.begin(), latencies.end());
    std::printf("{\"ready_ms\":%.1f,\"calls\":%llu,\"callers\":%llu,\"wall_s\":%.6f,\"per_call_us\":%.3f,"
                "\"p50_us\":%.1f,\"p90_us\":%.1f,\"p99_us\":%.1f,\"max_us\":%.1f,"
                "\"driver_cpu_s\":%.4f,\"side_cpu_s\":%.4f,\"driver_reads\":%llu,\"driver_writes\":%llu,"
                "\"exit_s\":%.3f,\"exit_status\":%d,\"side_voluntary_switches\":%.4f,"
                "\"side_involuntary_switches\":%.4f,\"side_read_calls\":%.4f,\"side_write_calls\":%.4f,"
                "\"perf\":%s}\n",
        ready_ms, static_cast<unsigned long long>(calls), static_cast<unsigned long long>(callers), wall,
        wall / static_cast<double>(calls) * 1e6, percentile(latencies, 0.50), percentile(latencies, 0.90),
        percentile(latencies, 0.99), latencies.back() / 1000.0, driver_cpu / 1e9, side_cpu / 1e9,
        static_cast<unsigned long long>(driver.reads() - reads_before),
        static_cast<unsigned long long>(driver.writes() - writes_before), exit_s,
        WIFEXITED(status) ? WEXITSTATUS(status) : -1,
        per_call(counts_after.voluntary_switches, counts_before.voluntary_switches),
        per_call(counts_after.involuntary_switches, counts_before.involuntary_switches),
        per_call(counts_after.read_calls, counts_before.read_calls),
        per_call(counts_after.write_calls, counts_before.write_calls), perf_counts.c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    uint64_t callers = 8;
    uint64_t calls = 50000;
    uint64_t warmup = 5000;
    bool gather_calls = false;
    bool threads = false;
    std::string perf_events;
    int arg = 1;
    for (; arg < argc; ++arg) {
        std::string_view option = argv[arg];
        if (option == "--") {
            ++arg;
            break;
        }
        if (option == "--threads") {
            threads = true;
            continue;
        }
        if (option == "--gather-calls") {
            gather_calls = true;
            continue;
        }
        if (arg + 1 >= argc)
            fail("an option without its value");
        if (option == "--callers")
            callers = count_of(argv[++arg]);
        else if (option == "--calls")
            calls = count_of(argv[++arg]);
        else if (option == "--warmup")
            warmup = count_of(argv[++arg]);
        else if (option == "--perf")
            perf_events = argv[++arg];
        else
            fail("unknown option");
    }
    if (arg >= argc || calls == 0)
        fail("usage: harness_callers [--callers N] [--calls N] [--warmup N] [--gather-calls | --threads] "
             "[--perf EVENTS] -- COMMAND...");
    if (threads && callers == 0)
        fail("--threads needs a number of callers");
    std::signal(SIGPIPE, SIG_IGN);

    if (threads)
        return measure<ThreadedDriver>(argv + arg, callers, calls, warmup, false, perf_events);
    return measure<Driver>(argv + arg, callers, calls, warmup, !gather_calls, perf_events);
}
