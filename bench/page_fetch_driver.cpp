// The program's side of bench/page_fetch_vs_curl.py: page fetches through the headless
// harness, made as a page makes them, in C++ so that the driver is never what limits the
// side it drives.
//
//     page_fetch_driver --url URL --size N [--fetches N] [--trivial] [--base64] -- COMMAND...
//
// It starts COMMAND with its standard input a pipe and its answers on descriptor 3
// (standard output and error go to /dev/null), waits for the answer of a first call (the
// side is ready), makes one untimed fetch (the program opens libcurl on its first
// request), then --fetches timed fetches of URL. A fetch is `plugin:http|fetch`, then
// `fetch_send`, then `fetch_read_body` until the piece that is the one byte 1, each call
// written when the answer of the one before has been read. With --trivial, as many
// `plugin:app|version` calls as the fetches made follow, each waiting for the last: the
// harness's round trips alone.
//
// Every answer is checked: a success, the head's status 200, and every body piece's
// bytes against the peer's pattern (byte i is (i * 7 + 3) mod 251; loopback_http_peer
// serves it at /bytes?n=N), the body whole and in order, its last byte the 0 that says
// the body goes on. The check compares each piece's text with the text the pattern's
// bytes make, which the driver writes once before timing: a piece costs a memcmp, not a
// parse, so the driver's own time stays small beside the side's (it prints its CPU time).
//
// With --base64 every call asks for bytes in Base64 (`"bytes":"base64"`), as the
// program's own page does; a piece that comes so is checked the same way against the
// Base64 of the pattern, and one that comes as numbers (a build that does not know the
// member) as numbers.
//
// Prints one JSON object: ready_ms, first_ms (the untimed fetch), fetches, calls,
// pieces, text_bytes (the body pieces' text), wall_s (the first timed call written to
// the last answer read), side_cpu_s and driver_cpu_s over the timed fetches (every
// thread, from the scheduler's counters), trivial_s (the round trips), answer_pipe_bytes
// (the size of the answers' pipe once the side is ready: the driver never changes it, the
// side may), exit_status.

#include "driver_support.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

using bench_driver::count_of;
using bench_driver::cpu_ns_of;
using bench_driver::fail;
using bench_driver::fail_errno;

// The body's bytes as the text of a piece writes them, "N," per byte, and where each
// byte's number starts in it (one entry more: the end).
struct ExpectedBody {
    std::string text;
    std::vector<uint32_t> starts;

    explicit ExpectedBody(size_t size)
    {
        starts.reserve(size + 1);
        for (size_t i = 0; i < size; ++i) {
            starts.push_back(static_cast<uint32_t>(text.size()));
            text += std::to_string((i * 7 + 3) % 251);
            text += ',';
        }
        starts.push_back(static_cast<uint32_t>(text.size()));
        for (size_t from = 0; from < 3; ++from) {
            std::string bytes;
            for (size_t i = from; i < size; ++i)
                bytes += static_cast<char>((i * 7 + 3) % 251);
            base64[from] = base64_of(bytes);
        }
    }

    // The bytes from `from` on in Base64, for each `from` modulo 3: a piece's whole
    // groups are a stretch of one of them.
    std::string base64[3];
    size_t size() const { return starts.size() - 1; }

    // Written here rather than taken from the program's own: a checker that used the
    // encoder it checks would pass that encoder's faults.
    static std::string base64_of(std::string_view bytes)
    {
        static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string text;
        for (size_t i = 0; i < bytes.size(); i += 3) {
            uint32_t group = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
            if (i + 1 < bytes.size())
                group |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
            if (i + 2 < bytes.size())
                group |= static_cast<unsigned char>(bytes[i + 2]);
            text += ALPHABET[group >> 18 & 63];
            text += ALPHABET[group >> 12 & 63];
            text += i + 1 < bytes.size() ? ALPHABET[group >> 6 & 63] : '=';
            text += i + 2 < bytes.size() ? ALPHABET[group & 63] : '=';
        }
        return text;
    }
};

class Side {
public:
    Side(char** command, bool base64)
        : m_base64(base64)
    {
        int in[2];
        int answers[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(answers, O_CLOEXEC) != 0)
            fail_errno("pipe");
        // The answers' pipe is left as the program finds it, as a page's would be: the
        // program may size it itself, the driver never does.
        m_pid = ::fork();
        if (m_pid < 0)
            fail_errno("fork");
        if (m_pid == 0) {
            int null = ::open("/dev/null", O_RDWR);
            if (null < 0 || ::dup2(in[0], 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0
                || ::dup2(answers[1], 3) < 0)
                _exit(127);
            ::execvp(command[0], command);
            _exit(127);
        }
        ::close(in[0]);
        ::close(answers[1]);
        m_calls_fd = in[1];
        m_answers_fd = answers[0];
        // Page-aligned: copies out of the pipe's pages that land a few bytes past the same
        // offset in a page run up to ten times slower on some processors (a string copy's
        // 4 KiB aliasing), and a reader that always read at such an offset would be
        // measuring that.
        m_buffer = static_cast<char*>(std::aligned_alloc(4096, BUFFER_SIZE));
        if (!m_buffer)
            fail("out of memory");
    }

    pid_t pid() const { return m_pid; }
    uint64_t calls() const { return m_next_id; }
    // The size of the answers' pipe now: what the program made of it, since the driver
    // leaves it alone.
    long answer_pipe_size() const { return ::fcntl(m_answers_fd, F_GETPIPE_SZ); }

    // Sends a call and returns its answer's value (the text after "ok":, without the
    // closing brace); valid until the next call.
    std::string_view call(std::string_view cmd, std::string_view args)
    {
        ++m_next_id;
        m_line.clear();
        char digits[24];
        auto end = std::to_chars(digits, digits + sizeof digits, m_next_id).ptr;
        std::string_view id(digits, static_cast<size_t>(end - digits));
        m_line.append("{\"id\":").append(id).append(",\"cmd\":\"").append(cmd).append("\",\"args\":");
        m_line.append(args).append(m_base64 ? ",\"bytes\":\"base64\"}\n" : "}\n");
        for (size_t off = 0; off < m_line.size();) {
            ssize_t n = ::write(m_calls_fd, m_line.data() + off, m_line.size() - off);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                fail_errno("write");
            off += static_cast<size_t>(n);
        }
        m_prefix.assign("{\"id\":").append(id).append(",");
        for (;;) {
            std::string_view line = next_line();
            if (!line.starts_with(m_prefix))
                continue; // an event
            line.remove_prefix(m_prefix.size());
            if (!line.starts_with("\"ok\":") || !line.ends_with('}'))
                fail(std::string(cmd) + " failed: " + std::string(line.substr(0, 300)));
            return line.substr(5, line.size() - 6);
        }
    }

    int finish()
    {
        ::close(m_calls_fd);
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) { }
        ::close(m_answers_fd);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    // The next answer line, without its end, read straight into one buffer made once.
    std::string_view next_line()
    {
        size_t scanned = m_start;
        for (;;) {
            if (auto* newline = static_cast<char*>(std::memchr(m_buffer + scanned, '\n', m_end - scanned))) {
                size_t start = m_start;
                m_start = static_cast<size_t>(newline - m_buffer) + 1;
                if (m_start == m_end)
                    m_start = m_end = 0;
                return std::string_view(m_buffer + start, static_cast<size_t>(newline - m_buffer) - start);
            }
            scanned = m_end;
            if (m_end == BUFFER_SIZE) {
                if (m_start == 0)
                    fail("an answer longer than the buffer");
                std::memmove(m_buffer, m_buffer + m_start, m_end - m_start);
                scanned -= m_start;
                m_end -= m_start;
                m_start = 0;
            }
            ssize_t got = ::read(m_answers_fd, m_buffer + m_end, std::min(READ_SIZE, BUFFER_SIZE - m_end));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                fail("the side ended before its last answer");
            m_end += static_cast<size_t>(got);
        }
    }

    bool m_base64 = false;
    pid_t m_pid = -1;
    int m_calls_fd = -1;
    int m_answers_fd = -1;
    uint64_t m_next_id = 0;
    std::string m_line;
    std::string m_prefix;
    static constexpr size_t BUFFER_SIZE = 8 << 20;
    // Reads of at most a mebibyte, as a reader of the stream would make them.
    static constexpr size_t READ_SIZE = 1 << 20;
    char* m_buffer = nullptr;
    size_t m_start = 0;
    size_t m_end = 0;
};

uint64_t number_after(std::string_view text, std::string_view key, std::string_view what)
{
    auto at = text.rfind(key);
    if (at == std::string_view::npos)
        fail(std::string("no ") + std::string(key) + " in " + std::string(what));
    uint64_t value = 0;
    char const* digits = text.data() + at + key.size();
    if (std::from_chars(digits, text.data() + text.size(), value).ec != std::errc())
        fail(std::string("no number after ") + std::string(key) + " in " + std::string(what));
    return value;
}

// What each kind of call took, from its write to its answer's last byte read.
enum CallKind { FETCH, SEND, PIECE, END, KINDS };

struct Totals {
    uint64_t pieces = 0;
    uint64_t text_bytes = 0;
    double seconds[KINDS] = {};
    uint64_t count[KINDS] = {};
};

template<typename F> auto timed(Totals& totals, CallKind kind, F&& call)
{
    auto const start = Clock::now();
    auto result = call();
    totals.seconds[kind] += std::chrono::duration<double>(Clock::now() - start).count();
    ++totals.count[kind];
    return result;
}

// The piece's bytes in Base64, checked against the pattern's from byte `from` on: its
// whole groups as a stretch of the pattern's Base64, then its last group, which holds
// the bytes after them and the 0 that says the body goes on. Returns the bytes it held.
size_t check_base64_piece(std::string_view text, ExpectedBody const& body, size_t from)
{
    if (text.size() < 4 || text.size() % 4 != 0)
        fail("a piece that is no Base64: " + std::string(text.substr(0, 100)));
    std::string_view const whole = text.substr(0, text.size() - 4);
    std::string const& expected = body.base64[from % 3];
    size_t const at = (from - from % 3) / 3 * 4;
    if (whole.size() > expected.size() - std::min(at, expected.size())
        || std::memcmp(whole.data(), expected.data() + at, whole.size()) != 0)
        fail("a piece whose bytes differ from the peer's");
    size_t bytes = whole.size() / 4 * 3;
    // The last group: one to three bytes, the last of them the 0.
    std::string_view const last = text.substr(text.size() - 4);
    size_t const held = last[2] == '=' ? 1 : last[3] == '=' ? 2 : 3;
    std::string tail;
    for (size_t i = 0; i + 1 < held; ++i)
        tail += static_cast<char>(((from + bytes + i) * 7 + 3) % 251);
    tail += '\0';
    if (ExpectedBody::base64_of(tail) != last)
        fail("a piece whose last bytes differ from the peer's");
    return bytes + held - 1;
}

// One fetch as a page makes it, every answer checked.
void fetch(Side& side, std::string const& fetch_args, ExpectedBody const& body, Totals& totals)
{
    std::string_view rid_text = timed(totals, FETCH, [&] { return side.call("plugin:http|fetch", fetch_args); });
    uint64_t rid = 0;
    if (std::from_chars(rid_text.data(), rid_text.data() + rid_text.size(), rid).ec != std::errc())
        fail("fetch answered no request id");
    std::string args = "{\"rid\":" + std::to_string(rid) + "}";
    std::string_view head = timed(totals, SEND, [&] { return side.call("plugin:http|fetch_send", args); });
    if (!head.starts_with("{\"status\":200,"))
        fail("a head that is not status 200: " + std::string(head.substr(0, 200)));
    args = "{\"rid\":" + std::to_string(number_after(head, "\"rid\":", "the head")) + "}";
    size_t bytes = 0;
    for (;;) {
        auto const start = Clock::now();
        std::string_view piece = side.call("plugin:http|fetch_read_body", args);
        constexpr std::string_view BASE64_MARK = "\",\"bytes\":\"base64\"";
        bool const base64 = piece.starts_with('"') && piece.ends_with(BASE64_MARK);
        if (base64)
            piece = piece.substr(1, piece.size() - 1 - BASE64_MARK.size());
        CallKind const kind = piece == (base64 ? "AQ==" : "[1]") ? END : PIECE;
        totals.seconds[kind] += std::chrono::duration<double>(Clock::now() - start).count();
        ++totals.count[kind];
        if (kind == END)
            break;
        if (base64) {
            bytes += check_base64_piece(piece, body, bytes);
            if (bytes > body.size())
                fail("a body longer than the peer's");
            ++totals.pieces;
            totals.text_bytes += piece.size();
            continue;
        }
        if (piece.size() < 3 || !piece.starts_with('[') || !piece.ends_with(",0]"))
            fail("a piece that is no byte array: " + std::string(piece.substr(0, 100)));
        std::string_view numbers = piece.substr(1, piece.size() - 3);
        size_t const from = body.starts[bytes];
        if (numbers.size() > body.text.size() - from
            || std::memcmp(numbers.data(), body.text.data() + from, numbers.size()) != 0)
            fail("a piece whose bytes differ from the peer's");
        // The piece must end where a byte ends.
        size_t const to = from + numbers.size();
        auto next = std::lower_bound(body.starts.begin() + static_cast<long>(bytes), body.starts.end(), to);
        if (next == body.starts.end() || *next != to)
            fail("a piece that ends inside a number");
        bytes = static_cast<size_t>(next - body.starts.begin());
        ++totals.pieces;
        totals.text_bytes += piece.size();
    }
    if (bytes != body.starts.size() - 1)
        fail("a body shorter than the peer's");
}

} // namespace

int main(int argc, char** argv)
{
    std::string url;
    uint64_t size = 0;
    uint64_t fetches = 200;
    bool trivial = false;
    bool base64 = false;
    int arg = 1;
    for (; arg < argc; ++arg) {
        std::string_view option = argv[arg];
        if (option == "--") {
            ++arg;
            break;
        }
        if (option == "--trivial") {
            trivial = true;
            continue;
        }
        if (option == "--base64") {
            base64 = true;
            continue;
        }
        if (arg + 1 >= argc)
            fail("an option without its value");
        if (option == "--url")
            url = argv[++arg];
        else if (option == "--size")
            size = count_of(argv[++arg]);
        else if (option == "--fetches")
            fetches = count_of(argv[++arg]);
        else
            fail("unknown option");
    }
    if (arg >= argc || url.empty() || url.find('"') != std::string::npos || url.find('\\') != std::string::npos)
        fail("usage: page_fetch_driver --url URL --size N [--fetches N] [--trivial] [--base64] -- COMMAND...");
    std::signal(SIGPIPE, SIG_IGN);

    ExpectedBody const body(size);
    std::string const fetch_args = "{\"clientConfig\":{\"method\":\"GET\",\"url\":\"" + url + "\"}}";
    auto const started = Clock::now();
    Side side(argv + arg, base64);
    (void)side.call("plugin:app|version", "{}");
    double const ready_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    long const pipe_size = side.answer_pipe_size();

    Totals totals;
    auto const first_start = Clock::now();
    fetch(side, fetch_args, body, totals);
    double const first_ms = std::chrono::duration<double, std::milli>(Clock::now() - first_start).count();

    totals = {};
    uint64_t const calls_before = side.calls();
    uint64_t const side_cpu_before = cpu_ns_of(side.pid());
    uint64_t const driver_cpu_before = cpu_ns_of(::getpid());
    auto const start = Clock::now();
    for (uint64_t i = 0; i < fetches; ++i)
        fetch(side, fetch_args, body, totals);
    double const wall = std::chrono::duration<double>(Clock::now() - start).count();
    uint64_t const side_cpu = cpu_ns_of(side.pid()) - side_cpu_before;
    uint64_t const driver_cpu = cpu_ns_of(::getpid()) - driver_cpu_before;
    uint64_t const calls = side.calls() - calls_before;

    double trivial_s = 0;
    if (trivial) {
        auto const trivial_start = Clock::now();
        for (uint64_t i = 0; i < calls; ++i)
            (void)side.call("plugin:app|version", "{}");
        trivial_s = std::chrono::duration<double>(Clock::now() - trivial_start).count();
    }
    int const status = side.finish();
    auto mean_us = [&](CallKind kind) {
        return totals.count[kind] ? totals.seconds[kind] / static_cast<double>(totals.count[kind]) * 1e6 : 0.0;
    };
    std::printf("{\"ready_ms\":%.1f,\"first_ms\":%.2f,\"fetches\":%llu,\"calls\":%llu,\"pieces\":%llu,"
                "\"text_bytes\":%llu,\"wall_s\":%.6f,\"side_cpu_s\":%.4f,\"driver_cpu_s\":%.4f,\"trivial_s\":%.6f,"
                "\"answer_pipe_bytes\":%ld,\"call_us\":{\"fetch\":%.1f,\"fetch_send\":%.1f,\"piece\":%.1f,\"end\":%.1f}"
                ",\"exit_status\":%d}\n",
        ready_ms, first_ms, static_cast<unsigned long long>(fetches), static_cast<unsigned long long>(calls),
        static_cast<unsigned long long>(totals.pieces), static_cast<unsigned long long>(totals.text_bytes), wall,
        side_cpu / 1e9, driver_cpu / 1e9, trivial_s, pipe_size, mean_us(FETCH), mean_us(SEND), mean_us(PIECE),
        mean_us(END), status);
    return 0;
}
