// The reference of bench/harness_per_call.py: a bare JSON-lines echo in C++ that does
// per line what the harness must do at the least. It reads a line from standard input,
// parses it, answers {"id":ID,"ok":TEXT} with the greeting the program's "greet" makes,
// and writes the answer as one line with one write to descriptor 3 when it is open (as
// the harness does), else standard output. The end of input ends it.

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

int main()
{
    int const out = ::fcntl(3, F_GETFD) != -1 ? 3 : STDOUT_FILENO;
    std::string pending;
    char buffer[65536];
    size_t scanned = 0;
    while (true) {
        ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        pending.append(buffer, static_cast<size_t>(got));
        size_t start = 0;
        for (size_t end; (end = pending.find('\n', scanned)) != std::string::npos; scanned = start) {
            auto call = nlohmann::json::parse(
                pending.begin() + static_cast<long>(start), pending.begin() + static_cast<long>(end), nullptr, false);
            start = end + 1;
            if (!call.is_object())
                continue;
            nlohmann::json answer = nlohmann::json::object();
            answer["id"] = call["id"];
            std::string name = call["args"].value("name", "");
            answer["ok"] = "Hello, " + name + "! You've been greeted from the native side.";
            std::string line = answer.dump() + "\n";
            for (size_t off = 0; off < line.size();) {
                ssize_t n = ::write(out, line.data() + off, line.size() - off);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0)
                    return 1;
                off += static_cast<size_t>(n);
            }
        }
        pending.erase(0, start);
        scanned = pending.size();
    }
    return 0;
}
