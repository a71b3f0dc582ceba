#pragma once

#include <string>
#include <string_view>
#include <vector>

// The one reading of a shell command line that the safety rules share (the hard blocks,
// the credential block and the permission impact). The fixed patterns read the text as
// written, and a command can be started in ways that text does not show plainly. This
// reader decodes what the shell itself would decode without running anything, and lists
// the simple commands the line would run, each in a plain form the patterns recognise:
// - quotes, backslashes and $'…' escapes inside words, brace expansion, variables the
//   line sets to a literal value, and command substitutions whose output is plain
//   (echo, printf, a decoded base64 text);
// - here-strings, here-documents and literal streams fed to a shell on its input, the
//   scripts of `bash -c`, `su -c`, `eval`, `trap`, `watch` and `env -S`;
// - wrappers (`env`, `command`, `exec`, `nice`, `timeout`, `xargs`, `busybox`, …) and
//   variable assignments in front of a command;
// - `find -delete` and deletions run by `find -exec`.
//
// What the reader cannot know without running the line is marked, never guessed: a
// program or an argument that comes from an expansion it cannot read, a script handed
// to an interpreter (`python -c`, `perl -e`, a stream on its input), a stream of unknown
// bytes fed to a shell. The rules judge such a command by the worst it could be.
//
// It is a reader for judging, not a shell: where it cannot tell it errs towards reading
// more commands, never fewer. The work is bounded for any input. Pure functions; any
// thread.
namespace zephrin::agent {

struct CommandForm {
    // The words with quoting removed, expansions it can know made, and wrappers
    // stripped; the first is the command's name without its folder. For `rm`, options
    // that together ask for recursion and force are one "-rf"; `find -delete` and a
    // deletion under `find -exec` read as `rm -rf` of the paths find starts from.
    std::vector<std::string> words;
    // The first word as it was decoded, folder and letter case kept.
    std::string program;
    // Files the command reads through "<" (or "<>").
    std::vector<std::string> inputs;
    // Words and inputs that a shell would expand against the file system, as patterns
    // with every quoted character escaped by a backslash. The first word's pattern
    // comes first when the command's own name is one.
    std::vector<std::string> globs;
    // Whether the first word is a pattern (and so in `globs`).
    bool program_is_glob = false;
    // The program, an argument or the script it runs comes from something the reader
    // cannot know without running the line.
    bool unreadable = false;
    // For a command that find runs on each path it meets (-exec, -execdir, -ok,
    // -okdir): the paths find starts from, and whether find enters linked folders.
    std::vector<std::string> find_paths;
    bool find_follows_links = false;
};

struct CommandReading {
    std::vector<CommandForm> forms;
    // Some command cannot be read for certain (see CommandForm::unreadable), or the
    // line was too large or too deeply nested to read whole.
    bool unreadable = false;
    // Texts that reach an interpreter without being words of a form: here-documents
    // and streams fed to python, perl and the like on their input.
    std::vector<std::string> revealed;
    // The line turns on globbing options under which a pattern matches names that
    // start with a dot, or matches without regard to letter case.
    bool dot_globs = false;
    bool fold_case_globs = false;
};

CommandReading read_command_line(std::string_view command);

// Every simple command of the line (read_command_line's forms).
std::vector<CommandForm> command_forms(std::string_view command);

// The forms one a line, their words joined by a blank, for the fixed patterns: each line
// starts a command. Separators that stood inside a quoted word are blanks here, so a
// quoted text never starts a command of its own.
std::string command_form_lines(std::vector<CommandForm> const& forms);
std::string command_form_lines(std::string_view command);

// Whether the file name (its last component, letter case ignored) is ".env" or
// ".env.<anything>".
bool names_env_file(std::string_view word);

// Whether the command only names files without reading them (echo, printf, ls, touch,
// rm, mkdir, test, "[", "[[", cd, and the list of a for or select loop).
bool only_names_files(CommandForm const& form);

// The texts in the command's words and inputs that may name a file it reads: each
// word, the value after "=" (if=.env, --file=.env), a file given with "@" (curl -d
// @.env), the part after the last ":" (HEAD:.env, host:.env) and an option's glued
// value (-f.env); only the inputs for a command that only names files.
std::vector<std::string> file_candidates(CommandForm const& form);

// Whether some command names a .env file as an argument or reads one through "<", as
// written; commands that only name files and output redirections do not count.
bool reads_env_file_by_name(std::string_view command);

} // namespace zephrin::agent
