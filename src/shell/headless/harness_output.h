#pragma once

#include "base/json.h"
#include "shell/invoke.h"

#include <map>
#include <memory>

#include <mutex>
#include <span>
#include <string_view>

namespace zephrin::shell {

// The harness's output stream: one JSON object a line, to file descriptor 3 when it is
// open, otherwise to standard output. Any thread; each line is written whole.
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
