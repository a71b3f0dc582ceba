#include "base/console.h"

#include <string>

namespace zephrin::log {

void print_line(std::FILE* stream, std::string_view text)
{
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
}

} // namespace zephrin::log
