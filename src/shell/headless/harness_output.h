#pragma once

#include "base/json.h"
#include "shell/invoke.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

struct iovec;

namespace zephrin::shell {

// Chooses the harness's output stream: descriptor 3 when it is open, otherwise standard
// output. The entry calls it before anything else runs, because libraries started later
// open descriptors of their own (GTK's X11 connection often lands on 3), and the choice
// must describe what the program was started with. Later calls return the first
// choice. Any thread.
int choose_harness_output();

// The harness's output stream: one JSON object a line, to the descriptor chosen by
// choose_harness_output() (which it calls, for programs that did not). Any thread; each
// line is written whole, and lines go out in the order of the calls that wrote them.
//
// A thread that handles a burst of input lines may hold its lines back and let them go
// together, one system call (and one wake-up of the reader) for many answers instead of
// one each. Holding changes when lines leave, never their bytes or their order: a line
// of another thread goes out after what is held. A held line waits at most until the
// holder releases, until HOLD_LIMIT bytes are held, or until release_stale() finds it
// older than HOLD_AGE. On standard output nothing is held, because the program's own
// lines share that stream and must keep their place among the answers.
class HarnessOutput {
public:
    static constexpr size_t HOLD_LIMIT = 32 * 1024;
    static constexpr std::chrono::milliseconds HOLD_AGE { 1 };

    HarnessOutput();
    // For tests: the stream on `fd`, which the caller keeps open.
    explicit HarnessOutput(int fd);
    ~HarnessOutput();

    void write(OrderedJson const& line);
    // A line already written as JSON text, without its line end.
    void write_text(std::string text);
    // A line in pieces, written one after another under one lock, then its line end.
    void write_line(std::span<std::string_view const> pieces);

    // From now on, lines that the calling thread writes are held (see above); another
    // thread's hold ends first, its lines written.
    void hold();
    // Writes what is held and ends the hold.
    void release();
    // Writes what is held when the first of it has waited HOLD_AGE or longer; the hold
    // goes on. For the holder between two pieces of work.
    void release_stale();

private:
    // Writes what is held, then `parts` (may be empty). Under m_mutex.
    void write_out(std::span<::iovec> parts);

    std::mutex m_mutex;
    int m_fd;
    std::thread::id m_holder;
    std::string m_held;
    std::chrono::steady_clock::time_point m_held_since;
};

// Answers of calls that came in as harness lines: the harness's own ids (any JSON
// value) are kept until the answer is written. Any thread.
class HarnessAnswers : public ResponseSink {
public:
    explicit HarnessAnswers(std::shared_ptr<HarnessOutput> output)
        : m_output(std::move(output))
    {
    }

    uint64_t register_call(Json id);
    void settle(uint64_t call_id, bool ok, JsonText value) override;

protected:
    std::shared_ptr<HarnessOutput> m_output;

private:
    std::mutex m_ids_mutex;
    std::map<uint64_t, Json> m_ids;
    uint64_t m_next_call_id = 1;
};

} // namespace zephrin::shell
