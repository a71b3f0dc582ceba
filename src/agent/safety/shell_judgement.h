#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the shell rules make of one command line, read once (command_forms.h) and judged
// by every rule over that one reading: the hard block it meets, if any, and what the
// consent question says of it. The tool call judges its line once, before the question,
// and hands the judgement on, so the question and the block see the same reading.
namespace zephrin::agent {

struct ShellJudgement {
    // The text shown instead of running the line when a hard rule forbids it
    // (hard_blocks.h), else none.
    std::optional<std::string> block;
    // The line asks for administrator rights (the elevation rule).
    bool elevates = false;
    // It deletes as a forced recursive deletion does (the destructive pattern, the
    // deletion rule of data_loss.h), or some command of it cannot be read for certain.
    bool destructive = false;
    bool publishes = false;
    // It sends data off the device (publication included).
    bool uploads = false;
    bool reaches_network = false;
    // The host, and ":port" when the address gives one other than its scheme's default,
    // of every http and https address in the line that parses, each once, in order of
    // appearance.
    std::vector<std::string> network_hosts;
};

// The judgement of `command` as the bash tool gets it, run in the folder `cwd` (none:
// nothing is looked up on the file system). Blocking file-system calls on the calling
// thread, as the hard blocks make them.
ShellJudgement judge_shell_line(std::string_view command, std::string_view cwd);

} // namespace zephrin::agent
