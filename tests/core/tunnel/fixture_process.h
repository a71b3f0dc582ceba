/*
 * Runs a Python script as a child process and turns its standard output into a queue of JSON
 * values that a test can wait on. A reader thread splits the output into lines and fills the
 * queue, while the test thread takes from it through next and writes commands to the child's
 * standard input. The queue and the end flag are shared under one mutex, and a condition variable
 * announces changes to either.
 */
#pragma once

// A Python fixture of the tunnel tests (the far end of the tunnel, the signalling
// service) run for one test: JSON lines out, commands in. Its process group is killed
// when the object goes.

#include "base/json/json.h"
#include "base/process/process.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zephrin::test_support {

// start hands out an object only after the script's first line has arrived, so hello() is filled
// in before a test can see it.
class FixtureProcess {
public:
    // Debian's interpreter, which has the `cryptography` package.
    static std::unique_ptr<FixtureProcess> start(std::string const& script, std::vector<std::string> arguments = {})
    {
        process::SpawnOptions options;
        options.program = "/usr/bin/python3";
        options.arguments = { std::string(ZEPHRIN_SOURCE_DIR "/tests/fixtures/") + script };
        options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
        options.stdin_stream = process::Stream::Pipe;
        // Inherited, so that a Python traceback shows up in the test's own output.
        options.stderr_stream = process::Stream::Inherit;
        auto child = process::Child::spawn(options);
        if (!child)
            return nullptr;
        auto fixture = std::unique_ptr<FixtureProcess>(new FixtureProcess(std::move(*child)));
        // Accepts whatever line comes first and so also waits for the script to be ready. If none
        // comes within the default ten seconds or the script exits, returning drops the fixture,
        // whose destructor kills the child.
        auto first = fixture->next([](Json const&) { return true; });
        if (!first)
            return nullptr;
        fixture->m_hello = *first;
        return fixture;
    }

    ~FixtureProcess()
    {
        // The kill has to come first: it closes the writing end of the pipe, which ends the
        // reader's blocking read and lets the join return. The child is reaped last, when nobody
        // reads from it any more.
        m_child.kill_group();
        if (m_reader.joinable())
            m_reader.join();
        m_child.wait();
    }

    // The first line: ports and keys.
    Json const& hello() const { return m_hello; }

    void send(Json const& command)
    {
        std::string line = command.dump() + "\n";
        // The command goes out in one write including its newline, and a short write counts as a
        // failure instead of being continued.
        VERIFY(::write(m_child.stdin_fd(), line.data(), line.size()) == static_cast<ssize_t>(line.size()));
    }

    // The next line that matches, consumed with every line before it; none after the wait.
    std::optional<Json> next(
        std::function<bool(Json const&)> matches, std::chrono::milliseconds wait = std::chrono::seconds(10))
    {
        std::unique_lock lock(m_mutex);
        // Fixed once for the whole call, so lines that do not match cannot stretch the wait.
        auto deadline = std::chrono::steady_clock::now() + wait;
        while (true) {
            while (!m_lines.empty()) {
                Json line = std::move(m_lines.front());
                m_lines.pop_front();
                // Runs with the mutex held, so the predicate must not call back into this object.
                if (matches(line))
                    return line;
            }
            // After the end of the output or a timeout the queue is looked at once more, so lines
            // that arrived at the last moment are still offered before the call gives up.
            if (m_ended || m_changed.wait_until(lock, deadline) == std::cv_status::timeout) {
                if (m_lines.empty())
                    return std::nullopt;
            }
        }
    }

    std::optional<Json> next_event(std::string const& name, std::chrono::milliseconds wait = std::chrono::seconds(10))
    {
        return next([&](Json const& line) { return line.value("event", "") == name; }, wait);
    }

private:
    explicit FixtureProcess(process::Child child)
        : m_child(std::move(child))
    {
        // Started in the constructor's body, when all members, including the mutex and the queue
        // declared after the thread, have been built.
        m_reader = std::thread([this, fd = m_child.stdout_fd()] {
            std::string pending;
            char buffer[65536];
            while (true) {
                ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                pending.append(buffer, static_cast<size_t>(n));
                size_t end;
                while ((end = pending.find('\n')) != std::string::npos) {
                    // With exceptions turned off, a line that is not JSON becomes a discarded
                    // value in the queue instead of ending the thread with a throw.
                    auto line = Json::parse(pending.substr(0, end), nullptr, false);
                    pending.erase(0, end + 1);
                    std::lock_guard lock(m_mutex);
                    m_lines.push_back(std::move(line));
                    m_changed.notify_all();
                }
            }
            std::lock_guard lock(m_mutex);
            m_ended = true;
            m_changed.notify_all();
        });
    }

    process::Child m_child;
    std::thread m_reader;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Json> m_lines;
    bool m_ended = false;
    Json m_hello;
};

} // namespace zephrin::test_support
