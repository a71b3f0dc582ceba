// One call of the agent's glob or grep tool in a process of its own, its result text on
// stdout: what bench/search_vs_peers.py sets beside one run of fdfind or rg.
//
//   search_tool_once glob PATTERN ROOT
//   search_tool_once grep [-i] PATTERN ROOT
#include "agent/tools/glob_tool.h"
#include "agent/tools/grep_tool.h"
#include "agent/tools/search_walk.h"

#include <cstdio>
#include <string>
#include <string_view>

using namespace zephrin::agent;

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fputs("usage: search_tool_once glob PATTERN ROOT | grep [-i] PATTERN ROOT\n", stderr);
        return 2;
    }
    std::string_view tool = argv[1];
    std::string text;
    if (tool == "glob") {
        text = format_glob_result(glob_collect_files(argv[3], argv[2]));
    } else if (tool == "grep") {
        bool ignore_case = std::string_view(argv[2]) == "-i";
        if (ignore_case && argc < 5)
            return 2;
        int first = ignore_case ? 3 : 2;
        text = grep_search_files(
            argv[first + 1], argv[first], std::nullopt, ignore_case ? IgnoreCase::Yes : IgnoreCase::No, {})
                   .text;
    } else {
        return 2;
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    return 0;
}
