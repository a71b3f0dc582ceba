#pragma once

#include "base/json.h"

#include <mutex>

namespace zephrin::shell {

// The harness's output stream: one JSON object a line, to file descriptor 3 when it is
// open, otherwise to standard output. Any thread; each line is written whole.
class HarnessOutput {
public:
    HarnessOutput();
    ~HarnessOutput();

    void write(OrderedJson const& line);

private:
    std::mutex m_mutex;
    int m_fd;
};

} // namespace zephrin::shell
