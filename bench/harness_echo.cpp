// The reference of bench/harness_per_call.py: a bare JSON-lines echo in C++ that does
// per line what the harness must do at the least. It reads what has arrived on standard
// input, parses each line, answers {"id":ID,"ok":TEXT} with the greeting the program's
// "greet" makes, and writes the answers to the lines of one read together in one write
// to descriptor 3 when it is open, else standard output, as the harness does with lines
// that arrive together. With --write-each it writes each answer with a write of its
// own. The end of input ends it.

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

bool write_all(int out, std::string const& text)
{
    for (size_t off = 0; off < text.size();) {
        ssize_t n = ::write(out, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    bool const gather = !(argc > 1 && std::string_view(argv[1]) == "--write-each");
    int const out = ::fcntl(3, F_GETFD) != -1 ? 3 : STDOUT_FILENO;
    std::string gathered;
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
            if (gather)
                gathered += line;
            else if (!write_all(out, line))
                return 1;
        }
        if (!gathered.empty()) {
            if (!write_all(out, gathered))
                return 1;
            gathered.clear();
        }
        pending.erase(0, start);
        scanned = pending.size();
    }
    return 0;
}
