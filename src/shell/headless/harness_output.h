#pragma once

#include "base/files/fd.h"
#include "base/json/json.h"
#include "shell/invoke.h"

#include <array>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>

struct iovec;

namespace boost::asio {
class io_context;
}

namespace zephrin::shell {

// Chooses the harness's output stream: descriptor 3 when it is open, otherwise standard
// output. The entry calls it before anything else runs, because libraries started later
// open descriptors of their own (GTK's X11 connection often lands on 3), and the choice
// must describe what the program was started with. Descriptor 3, when it is a pipe, is
// grown to a mebibyte where the system allows it, so a large answer leaves in one write.
// Later calls return the first choice. Any thread.
int choose_harness_output();

// The harness's output stream: one JSON object a line, to the descriptor chosen by
// choose_harness_output() (which it calls, for programs that did not). Any thread; each
// line is written whole, and lines go out in the order of the calls that wrote them.
//
// A thread that writes several lines at one instant (the lines one input line's
// handling makes) may hold them back and let them go together, one system call (and one
// wake-up of the reader) for them all. Holding changes when lines leave, never their
// bytes or their order: a line of another thread goes out after what is held. A held
// line waits at most until the holder releases or until HOLD_LIMIT bytes are held; the
// holder releases as soon as that work is done, so no answer waits for work after it.
// On standard output nothing is held, because the program's own lines share that stream
// and must keep their place among the answers.
//
// A writer waits for the reader to make room, unless the output writes on a loop
// (write_on_loop): then what a pipe or a socket cannot take at once is kept, in order,
// and the loop writes it as the reader makes room, so the thread that reads the input
// never stops because the answers are not read. Lines written meanwhile go out after
// it. Memory then grows with what the reader leaves unread. On standard output, the
// program's own lines (log::print_line) take the same way, so they keep their place.
class HarnessOutput {
public:
    static constexpr size_t HOLD_LIMIT = 32 * 1024;
    // How long the output's end waits for a reader that takes nothing more; one that
    // goes on reading gets everything.
    static constexpr std::chrono::milliseconds READER_GRACE { 4000 };
    // How much may wait for the reader before backlog_is_full() tells the input to stop
    // taking more: generous, so a client that reads late is never held back, while one
    // that never reads cannot grow the program without bound.
    static constexpr size_t BACKLOG_LIMIT = 64 * 1024 * 1024;

    HarnessOutput();
    // For tests: the stream on `fd`, which the caller keeps open.
    explicit HarnessOutput(int fd, size_t backlog_limit = BACKLOG_LIMIT);
    // Ends writing on the loop as leave_loop() does.
    ~HarnessOutput();

    void write(OrderedJson const& line);
    // A line already written as JSON text, without its line end.
    void write_text(std::string text);
    // A line in pieces, written one after another under one lock, then its line end.
    // `storage`, when given, holds one of the pieces (a large answer's text): should the
    // line have to wait for the reader, the output takes the text over rather than copy
    // it.
    void write_line(std::span<std::string_view const> pieces, std::string* storage = nullptr);

    // From now on, lines that the calling thread writes are held (see above); another
    // thread's hold ends first, its lines written.
    void hold();
    // Writes what is held and ends the hold.
    void release();

    // From now on no writer waits for the reader (see above) when the stream is a pipe
    // or a socket; anything else is written as before. The caller calls leave_loop()
    // before the loop goes. `on_room`, when set, runs on the loop's thread once a
    // backlog that backlog_is_full() found full has gone down to half the limit (or was
    // dropped). Any thread, once.
    void write_on_loop(boost::asio::io_context&, std::function<void()> on_room = nullptr);
    // Whether what waits for the reader has reached the limit; if so, `on_room` runs
    // once it has gone down. For the input, which stops taking more work meanwhile.
    bool backlog_is_full();
    // Writes what is still kept, while the reader takes some of it at least every
    // `grace`, and drops the rest; from then on writers wait for the reader again. The
    // loop's thread, or any thread while the loop does not run.
    void leave_loop(std::chrono::milliseconds grace = READER_GRACE);

private:
    struct LoopWriter;

    // Writes what is held, then `parts` (may be empty; see write_line for `storage`).
    // Under m_mutex.
    void write_out(std::span<::iovec> parts, std::string* storage = nullptr);
    // The next bytes of `parts` that the stream takes: without waiting once on a loop,
    // else as a plain write of the descriptor does. Under m_mutex.
    ssize_t write_some(::iovec const* parts, size_t count);
    // Keeps `parts` after what is kept already, and has the loop write it. Under m_mutex.
    void keep(std::span<::iovec const> parts, std::string* storage);
    // Has the loop call write_kept() once the stream takes more. Under m_mutex.
    void wait_for_room();
    // Writes what the stream takes of what is kept. Under m_mutex.
    ssize_t write_some_kept();
    // The loop's thread, under m_mutex: writes what is kept until the stream is full.
    void write_kept();
    // Writes what is kept, waiting for room at most `grace` at a time. Under m_mutex.
    void write_kept_waiting(std::chrono::milliseconds grace);
    void drop_kept();

    std::mutex m_mutex;
    int m_fd;
    // Where lines are written: m_fd, or on a loop a description of the pipe of our own
    // (m_own_pipe), whose non-blocking mode no one else sees.
    int m_target;
    UniqueFd m_own_pipe;
    // A socket is written without waiting by each send, its own mode left alone.
    bool m_socket = false;
    std::shared_ptr<LoopWriter> m_loop_writer;
    bool m_routes_stdout = false;
    std::thread::id m_holder;
    std::string m_held;
    // On a loop: what the stream has not taken yet, in order, each chunk from its `start`
    // on. Small lines share chunks; a large text is kept in its own storage.
    struct KeptChunk {
        std::string bytes;
        size_t start = 0;
        bool shared = true;
    };
    std::deque<KeptChunk> m_kept;
    size_t m_kept_bytes = 0;
    size_t m_backlog_limit;
    // Whether backlog_is_full() said so and `m_on_room` has not run since.
    bool m_backlog_full = false;
    std::function<void()> m_on_room;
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
    // Most calls are answered soon after they came: their ids wait in a few slots of
    // fixed place, found from the call's own number, so a call costs no allocation and
    // no tree; the ids of calls beyond those wait in the map.
    static constexpr uint64_t SLOTS = 64;
    struct Slot {
        uint64_t call_id = 0;
        Json id;
    };
    // Takes the id of a call not yet answered out of its place; false for any other.
    bool take_id(uint64_t call_id, Json& id);

    std::mutex m_ids_mutex;
    std::array<Slot, SLOTS> m_slots;
    std::map<uint64_t, Json> m_ids;
    uint64_t m_next_call_id = 1;
};

} // namespace zephrin::shell
