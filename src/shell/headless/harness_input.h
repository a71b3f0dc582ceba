#pragma once

#include "base/error.h"
#include "base/files/fd.h"
#include "shell/bridge_message.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace boost::asio {
class io_context;
}

namespace zephrin::shell {

class HarnessOutput;

// Reads one harness line with the bridge's reader (shell/bridge_message.h). A line it
// refuses is answered here and gives nothing: a call nested past the reader's limit
// whose id comes first is refused under that id with the reader's text; any other line
// that cannot be read is answered with an id of null.
std::optional<BridgeMessage> read_harness_line(std::string_view text, HarnessOutput&);

// The harness's input: lines read from a descriptor (standard input) so that a slow
// writer never blocks the loop that handles them. Each line that holds more than white
// space goes to `on_line`, in order and without its line end; the end of the input (or
// a read that fails) calls `on_end` once.
//
// Started with a loop, a pipe or a socket is read on that loop's own thread: the loop
// waits for it beside its other work and reads only what has arrived, so a line reaches
// its handler without a hop between threads, and the callbacks run on the loop's
// thread. Anything else (a file, which cannot be waited on; a terminal, whose
// non-blocking mode the shell would share), and any input started without a loop, is
// read on a thread of its own, where the callbacks then run; they post their work to
// the thread that owns what it touches.
//
// The object owns its reading: stop(), and the destructor, end it, so once either
// returns no callback runs any more. Whoever owns what the callbacks touch therefore
// stops the input before letting that go. The descriptor itself stays open; it belongs
// to the caller.
class HarnessInput {
public:
    struct Handlers {
        std::function<void(std::string line)> on_line;
        std::function<void()> on_end;
        // A line that did not fit in memory, skipped to its end: its first bytes (the
        // id of its call, when that comes first) and its whole length. The reading goes
        // on with the next line.
        std::function<void(std::string head, size_t bytes)> on_lost_line = nullptr;
        // Read on a loop: when set, runs once the lines of one read are handed on, so
        // they can be handled together without another turn of the loop.
        std::function<void()> after_read = nullptr;
        // Read on a loop: when set, whether work handed to the loop (from any thread) still
        // waits for its turn there. A command may answer before the work it handed to the
        // loop has run, and its caller may then write its next line at once; that line
        // must not overtake the work, so it waits for its turn behind it.
        std::function<bool()> work_waiting = nullptr;
    };

    [[nodiscard]] static ErrorOr<std::unique_ptr<HarnessInput>> start(int fd, Handlers);
    [[nodiscard]] static ErrorOr<std::unique_ptr<HarnessInput>> start(int fd, Handlers, boost::asio::io_context& loop);
    ~HarnessInput();

    HarnessInput(HarnessInput const&) = delete;
    HarnessInput& operator=(HarnessInput const&) = delete;

    // A line not yet ended when the input stops is dropped. Never from inside the
    // input's own callbacks. Read on a thread: any other thread. Read on a loop: the
    // loop's thread, or any thread while the loop does not run.
    void stop();

    // Read on a loop: pause() stops taking more input after the read under way (the
    // writer then waits, as on a program that is busy) until resume(). Both on the
    // loop's thread, the input's callbacks included. Read on a thread: nothing.
    void pause();
    void resume();

private:
    struct LoopReader;

    HarnessInput(int fd, Handlers);
    void read_lines();
    static void read_on_loop(std::shared_ptr<LoopReader>);
    // Hands on what a read on the loop brought (`got` bytes in the reader's buffer), then
    // reads on.
    static void handle_loop_read(std::shared_ptr<LoopReader>, size_t got);
    // Ends reading on the loop; what is still queued for it does nothing.
    void leave_loop();
    // Splits what one read brought into lines and hands them on.
    void take(char const* data, size_t size);
    // Gives up the line being read when its buffer cannot grow by `data` (the rest of
    // what one read brought); returns how much of `data` it used.
    size_t lose_line(char const* data, size_t size);
    void report_lost_line();
    // Hands on a last line without its line end, then the end of the input.
    void end_input();
    void deliver(std::string line);

    int m_fd;
    // An eventfd that stop() signals; the reader thread waits on it beside the input.
    UniqueFd m_wake;
    Handlers m_handlers;
    std::thread m_thread;
    std::shared_ptr<LoopReader> m_loop_reader;
    std::string m_pending;
    // How much of `m_pending` is known to hold no line end, so a long line arriving in
    // many pieces is scanned once.
    size_t m_scanned = 0;
    // A line given up for want of memory, while it is skipped to its end: its first
    // bytes and its length so far.
    struct LostLine {
        std::string head;
        size_t bytes = 0;
    };
    std::optional<LostLine> m_lost;
};

} // namespace zephrin::shell
