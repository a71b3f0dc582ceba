#pragma once

#include "base/json.h"
#include "shell/invoke.h"

#include <map>
#include <memory>

#include <mutex>
#include <span>
#include <string_view>

namespace zephrin::shell {

// Chooses the harness's output stream: descriptor 3 when it is open, otherwise standard
// output. The entry calls it before anything else runs, because libraries started later
// open descriptors of their own (GTK's X11 connection often lands on 3), and the choice
// must describe what the program was started with. Later calls return the first
// choice. Any thread.
int choose_harness_output();

// The harness's output stream: one JSON object a line, to the descriptor chosen by
// choose_harness_output() (which it calls, for programs that did not). Any thread; each
// line is written whole.
class HarnessOutput {
public:
    HarnessOutput();
    ~HarnessOutput();

    void write(OrderedJson const& line);
    // A line already written as JSON text, without its line end.
    void write_text(std::string text);
    // A line in pieces, written one after another under one lock, then its line end.
    void write_line(std::span<std::string_view const> pieces);

private:
    std::mutex m_mutex;
    int m_fd;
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
