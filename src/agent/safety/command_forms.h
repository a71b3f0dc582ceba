#pragma once

#include <string>
#include <string_view>
#include <vector>

// The one reading of a shell command line that the safety rules share (the hard blocks,
// the credential block and the permission impact). The fixed patterns read the text as
// written, and a command can be started in ways that text does not show plainly: after
// a wrapper (`env`, `command`, `exec`, `nohup`, `time`, `xargs`) or variable
// assignments, inside a `bash -c`/`sh -c`/`eval` string, by absolute path, with quotes or
// backslashes inside its name, with options split or spelled long, or by `find -delete`
// and `find -exec`. This reader lists the simple commands the line would run, each in a
// plain form the patterns recognise, so every rule sees a command however it is started.
//
// It is a reader for judging, not a shell: it never expands anything, and where it
// cannot tell it errs towards reading more commands, never fewer. Pure functions; any
// thread.
namespace zephrin::agent {

struct CommandForm {
    // The words with quoting removed and wrappers stripped; the first is the command's
    // name without its folder. For `rm`, options that together ask for recursion and
    // force are one "-rf"; `find -delete` reads as `rm -rf` of the paths it names.
    std::vector<std::string> words;
    // Files the command reads through "<".
    std::vector<std::string> inputs;
};

// Every simple command of the line, nested strings of `bash -c`, `sh -c`, `eval`,
// `env -S` and command substitutions included.
std::vector<CommandForm> command_forms(std::string_view command);

// The forms one a line, their words joined by a blank, for the fixed patterns: each line
// starts a command. Separators that stood inside a quoted word are blanks here, so a
// quoted text never starts a command of its own.
std::string command_form_lines(std::string_view command);

// Whether some command names a .env file (".env" or ".env.<anything>", in any folder) as
// an argument or reads one through "<". Commands that only name a file without reading
// it (echo, ls, touch, rm and the like) and output redirections do not count.
bool reads_env_file_by_name(std::string_view command);

} // namespace zephrin::agent
