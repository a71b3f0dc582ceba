#pragma once

#include "base/error.h"
#include "base/fd.h"
#include "shell/bridge_message.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace zephrin::shell {

class HarnessOutput;

// Reads one harness line with the bridge's reader (shell/bridge_message.h). A line it
// refuses is answered here and gives nothing: a call nested past the reader's limit
// whose id comes first is refused under that id with the reader's text; any other line
// that cannot be read is answered with an id of null.
std::optional<BridgeMessage> read_harness_line(std::string_view text, HarnessOutput&);

// The harness's input: lines read from a descriptor (standard input) on a thread of its
// own, so a slow writer never blocks the loop that handles them. Each line that holds
// more than white space goes to `on_line`, in order and without its line end; the end
// of the input (or a read that fails) calls `on_end` once. Both run on the reader
// thread, so they post their work to the thread that owns what it touches.
//
// The object owns its thread: stop(), and the destructor, wake it from its wait and
// join it, so once either returns no callback runs any more. Whoever owns what the
// callbacks touch therefore stops the input before letting that go. The descriptor
// itself stays open; it belongs to the caller.
class HarnessInput {
public:
    struct Handlers {
        std::function<void(std::string line)> on_line;
        std::function<void()> on_end;
    };

    [[nodiscard]] static ErrorOr<std::unique_ptr<HarnessInput>> start(int fd, Handlers);
    ~HarnessInput();

    HarnessInput(HarnessInput const&) = delete;
    HarnessInput& operator=(HarnessInput const&) = delete;

    // Any thread but the reader's own. A line not yet ended when the input stops is
    // dropped.
    void stop();

private:
    HarnessInput(int fd, UniqueFd wake, Handlers);
    void read_lines();
    void deliver(std::string line);

    int m_fd;
    // An eventfd that stop() signals; the reader waits on it beside the input.
    UniqueFd m_wake;
    Handlers m_handlers;
    std::thread m_thread;
};

} // namespace zephrin::shell
