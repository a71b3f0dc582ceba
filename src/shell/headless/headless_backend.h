#pragma once

#include "shell/backend.h"
#include "shell/invoke.h"

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace boost::asio {
class io_context;
}

namespace zephrin::shell {

class HarnessInput;
class HarnessOutput;

// The backend of tests and of the harness: windows are records, pages are the lines
// of standard input, and answers, events and channel messages are lines of output.
// The UI thread is the thread that calls run(); input is read by that thread's loop
// when it is a pipe or a socket, otherwise on a thread of its own (HarnessInput, owned
// here and stopped before run() returns), and every line is handled on the UI thread,
// in order. Output the client has not read yet waits in the output while run() runs
// (HarnessOutput::write_on_loop), so the loop never stops reading for it; what still
// waits when the loop ends is written before run() returns.
class HeadlessBackend final : public Backend {
public:
    struct Options {
        bool tray_available = true;
        // Where the harness's lines come from and go to; tests give pipes of their own.
        // A negative output chooses as the program does (choose_harness_output()).
        int input_fd = 0;
        int output_fd = -1;
    };

    explicit HeadlessBackend(Options);
    ~HeadlessBackend() override;

    std::string_view name() const override { return "headless"; }
    void post(std::function<void()> task) override;
    bool on_ui_thread() const override;
    void run(App&) override;
    void quit() override;
    ErrorOr<void> create_window(WindowState const&) override;
    ErrorOr<void> apply(WindowOp, WindowState const&) override;
    void deliver_event(std::string_view window_label, std::string_view event, OrderedJson const& payload) override;
    std::shared_ptr<ResponseSink> response_sink() override;
    std::shared_ptr<ChannelSink> channel_sink() override;
    bool tray_available() const override { return m_tray_available; }
    ErrorOr<ScreenGeometry> screen_geometry(std::string_view window_label) const override;
    DesktopServices& desktop_services(App&) override;
    WindowService& window_service(App&) override;

    // One line of the harness protocol; public so unit tests can feed lines directly.
    void handle_line(App&, std::string line);
    // A line the input gave up for want of memory (HarnessInput's on_lost_line).
    void answer_lost_line(std::string_view head, size_t bytes);

private:
    // Takes the call's command (`command`, a member of `line`), caller and arguments
    // out of `line`.
    void handle_call(App&, Json& line, Json& command, Json const& id, std::optional<ArgumentsText> arguments);
    void handle_control(App&, Json const& line, Json const& id);
    void answer(Json const& id, bool ok, OrderedJson value);
    // The input's thread (the UI thread when its loop reads the input): queues a line,
    // and posts a drain only when none is under way or posted, so a burst of lines costs
    // one wake-up rather than one each.
    void queue_line(App&, std::string line);
    // UI thread: handles every queued line, in order, each answer written as soon as its
    // command ends.
    void drain_lines(App&);
    // UI thread: one line, with what its handling writes at once gathered in one write.
    void handle_line_now(App&, std::string line);

    std::unique_ptr<boost::asio::io_context> m_loop;
    int m_input_fd;
    // Lives while run() runs: its lines are handled with the App that run() was given.
    std::unique_ptr<HarnessInput> m_input;
    std::shared_ptr<HarnessOutput> m_output;
    class Sinks;
    std::shared_ptr<Sinks> m_sinks;
    std::atomic<std::thread::id> m_ui_thread;
    // Tasks handed to the loop that have not begun to run. A line the input reads while
    // any wait goes behind them (HarnessInput::Handlers::work_waiting).
    std::atomic<size_t> m_posted { 0 };
    std::atomic<bool> m_tray_available;
    // Screen geometry per window label, as the harness sets it; UI thread only.
    std::map<std::string, ScreenGeometry, std::less<>> m_geometry;
    std::mutex m_lines_mutex;
    std::deque<std::string> m_lines;
    // Whether a drain is posted or running; it takes every line queued meanwhile.
    bool m_drain_posted = false;
    // The lines a drain works through, kept from one drain to the next so that a drain
    // costs no allocation; a drain inside another (none today) takes a queue of its own.
    // UI thread only.
    std::deque<std::string> m_draining;
    bool m_draining_in_use = false;
};

} // namespace zephrin::shell
