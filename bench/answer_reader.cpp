// The reader of bench/line_memory.py and bench/pdf_export_time.py: writes one large
// harness line and reads its answer in C++, as fast as the program writes it, so neither
// the time nor the program's memory (answers a slow reader leaves waiting in it) depends
// on a reader in an interpreter.
//
//     answer_reader LINE_FILE -- COMMAND...
//
// Starts COMMAND with its standard input a pipe and its answers on descriptor 3
// (standard output and error go to /dev/null), and sends a first control; once it is
// answered, prints {"pid": N} and waits for a line on its own standard input (the
// caller reads what it needs of the process meanwhile). Then it writes the file's line
// (a call with id 1) from a thread of its own while it reads the answers, and once the
// answer to id 1 has come prints
//   {"elapsed_s": S, "ok": true|false, "answer_bytes": N, "value_bytes": N, "head": "HEX",
//    "err": TEXT|null}
// (S from the line's first byte written to the answer's last byte read; answer_bytes the
// length of the value's JSON text; value_bytes and head how many bytes the value stands
// for and the first of them in hex, for an array of numbers or a Base64 text), waits for another line, closes the
// program's input and waits for it to end.

#include "driver_support.h"

#include <boost/beast/core/detail/base64.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using bench_driver::fail;
using bench_driver::fail_errno;

std::string read_file(char const* path)
{
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        fail_errno(path);
    std::string text;
    char buffer[1 << 16];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) != 0;) {
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            fail_errno("read");
        text.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    return text;
}

void write_all(int fd, std::string_view text)
{
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            fail_errno("write");
        text.remove_prefix(static_cast<size_t>(n));
    }
}

// Reads answer lines from `fd`; returns the first line whose id is `id`.
class Lines {
public:
    explicit Lines(int fd)
        : m_fd(fd)
    {
    }

    std::string answer_of(std::string_view id)
    {
        std::string const head = "{\"id\":" + std::string(id) + ",";
        while (true) {
            size_t end = m_buffer.find('\n', m_scanned);
            if (end == std::string::npos) {
                m_scanned = m_buffer.size();
                size_t const old = m_buffer.size();
                m_buffer.resize(old + (1 << 20));
                ssize_t got = ::read(m_fd, m_buffer.data() + old, 1 << 20);
                if (got < 0 && errno == EINTR)
                    got = 0;
                if (got < 0)
                    fail_errno("read");
                m_buffer.resize(old + static_cast<size_t>(got));
                if (got == 0 && old == m_buffer.size())
                    fail("the program ended before it answered");
                continue;
            }
            std::string line = m_buffer.substr(0, end);
            m_buffer.erase(0, end + 1);
            m_scanned = 0;
            if (line.starts_with(head))
                return line;
        }
    }

private:
    int m_fd;
    std::string m_buffer;
    size_t m_scanned = 0;
};

void wait_for_a_line()
{
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) == 1 && byte != '\n') { }
}

// The first bytes a value stands for, in hex: from "[37,80,...]" or a Base64 text.
std::string head_of(std::string_view value)
{
    std::string bytes;
    if (value.starts_with('[')) {
        char const* at = value.data() + 1;
        char const* end = value.data() + value.size();
        while (at < end && bytes.size() < 8) {
            unsigned number = 0;
            auto parsed = std::from_chars(at, end, number);
            if (parsed.ec != std::errc())
                break;
            bytes.push_back(static_cast<char>(number));
            at = parsed.ptr + 1;
        }
    } else if (value.starts_with('"') && value.size() > 13) {
        char decoded[9];
        auto [written, read] = boost::beast::detail::base64::decode(decoded, value.data() + 1, 12);
        bytes.assign(decoded, written);
    }
    std::string hex;
    for (unsigned char c : bytes) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", c);
        hex += digits;
    }
    return hex;
}

// How many bytes an array of numbers or a Base64 text stands for.
size_t bytes_of(std::string_view value)
{
    if (value.starts_with('['))
        return value == "[]" ? 0 : static_cast<size_t>(std::count(value.begin(), value.end(), ',')) + 1;
    if (!value.starts_with('"') || value.size() < 2)
        return 0;
    std::string_view text = value.substr(1, value.size() - 2);
    size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
    return text.size() / 4 * 3 - padding;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4 || std::string_view(argv[2]) != "--")
        fail("usage: answer_reader LINE_FILE -- COMMAND...");
    std::string const line = read_file(argv[1]);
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
        ::execvp(argv[3], argv + 3);
        _exit(127);
    }
    ::close(in[0]);
    ::close(answers[1]);
    Lines lines(answers[0]);
    write_all(in[1], "{\"id\":0,\"ctl\":\"window\",\"label\":\"main\"}\n");
    (void)lines.answer_of("0");
    std::printf("{\"pid\": %d}\n", pid);
    std::fflush(stdout);
    wait_for_a_line();

    auto const start = std::chrono::steady_clock::now();
    std::thread writer([&] { write_all(in[1], line); });
    std::string answer = lines.answer_of("1");
    auto const elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    writer.join();

    std::string_view rest = std::string_view(answer).substr(std::string_view("{\"id\":1,").size());
    bool const ok = rest.starts_with("\"ok\":");
    std::string_view value = rest.substr(ok ? 5 : rest.starts_with("\"err\":") ? 6 : 0);
    constexpr std::string_view BASE64_TAIL = ",\"bytes\":\"base64\"}";
    value.remove_suffix(value.ends_with(BASE64_TAIL) ? BASE64_TAIL.size() : 1);
    std::printf("{\"elapsed_s\": %.6f, \"ok\": %s, \"answer_bytes\": %zu, \"value_bytes\": %zu, \"head\": \"%s\", "
                "\"err\": %.*s}\n",
        elapsed, ok ? "true" : "false", value.size(), ok ? bytes_of(value) : 0, ok ? head_of(value).c_str() : "",
        ok ? 4 : static_cast<int>(value.size()), ok ? "null" : value.data());
    std::fflush(stdout);
    wait_for_a_line();
    ::close(in[1]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    return 0;
}
