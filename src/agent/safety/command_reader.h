#pragma once

// The parts of the shell-command reader (command_forms.h) that its files share: the
// words and commands it reads, the variables of the shells it follows, the scanner that
// decodes words (command_scanner.cpp), the reader that follows commands
// (command_forms.cpp), what it knows of particular programs (command_programs.cpp) and
// its tables of program names (command_tables.cpp). Included only by those files.

#include "agent/safety/command_forms.h"
#include "agent/safety/shell_text.h"

#include <algorithm>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zephrin::agent::command_reading {

using shell_text::EXPANDED;
using shell_text::LITERAL;
using shell_text::QUOTED;

using shell_text::EXPANDED;
using shell_text::LITERAL;
using shell_text::QUOTED;

// Nested scripts are read this many levels deep; a command hidden deeper still makes
// the line one the reader cannot read whole.
inline constexpr int MAX_NESTING = 8;
// Bounds on the work for a hostile line of many tiny commands or words; past them the
// line is one the reader cannot read whole.
inline constexpr size_t MAX_FORMS = 4096;
inline constexpr size_t MAX_WORDS = 4096;
// The largest variable value or stream the reader keeps; a larger one is unknown.
inline constexpr size_t MAX_VALUE = 256 * 1024;
inline constexpr size_t MAX_BRACE_WORDS = 256;
// Items xargs would hand to a command one by one (-I) before the reader gives up.
inline constexpr size_t MAX_XARGS_RUNS = 64;
inline constexpr int MAX_LOOP_DEPTH = 4;

// Bytes that a shell reads as the end of a simple command outside quotes.
inline bool ends_command(char c)
{
    return c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' || c == ')' || c == '`';
}

inline bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

inline bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
inline bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

inline bool is_name(std::string_view text)
{
    return !text.empty() && is_name_start(text[0]) && std::all_of(text.begin(), text.end(), is_name_char);
}

inline bool is_digits(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

inline std::string_view base_name(std::string_view word)
{
    auto slash = word.find_last_of("/\\");
    return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

inline bool one_of(std::string_view word, std::initializer_list<std::string_view> list)
{
    return std::find(list.begin(), list.end(), word) != list.end();
}

// Bytes a stream or a variable holds, or none when the reader cannot know them.
using Bytes = std::optional<std::string>;

inline void append_bytes(Bytes& into, Bytes const& more)
{
    if (!into || !more || into->size() + more->size() > MAX_VALUE)
        into.reset();
    else
        *into += *more;
}

// A word as the shell would hand it to a command, with one mark a byte (quoted,
// literal, from an expansion) for the brace and pathname expansions.
struct Word {
    std::string text;
    std::string marks;
    // Part of the word comes from an expansion the reader cannot know; the first such
    // part stood where the text is now `unknown_at` long.
    bool unknown = false;
    size_t unknown_at = std::string::npos;
    // Part of the word is a variable of the program's environment, kept as written.
    bool environment = false;
    // Quotes or a backslash were used (a here-document's delimiter then keeps its
    // body literal).
    bool quoted = false;
    // A process substitution <(…): the bytes it gives to whoever reads the word's path.
    bool has_stream = false;
    Bytes stream;

    bool has_glob() const
    {
        for (size_t i = 0; i < text.size(); ++i) {
            if (marks[i] == QUOTED)
                continue;
            if (text[i] == '*' || text[i] == '?')
                return true;
            // A bracket is a pattern only with a closing one after it: "[" alone is test.
            if (text[i] == '[' && text.find(']', i + 2) != std::string::npos)
                return true;
        }
        return false;
    }

    // The word as a pathname pattern: quoted bytes escaped.
    std::string glob_pattern() const
    {
        std::string pattern;
        for (size_t i = 0; i < text.size(); ++i) {
            bool const special = std::string_view("*?[]\\!@+()").find(text[i]) != std::string_view::npos;
            if (marks[i] == QUOTED && special)
                pattern += '\\';
            pattern += text[i];
        }
        return pattern;
    }
};

inline Word known_word(std::string text)
{
    Word word;
    word.marks.assign(text.size(), QUOTED);
    word.text = std::move(text);
    return word;
}

struct Redirect {
    enum class Kind {
        Input,
        Output,
        HereString,
        HereDocument,
    };
    Kind kind = Kind::Input;
    // The descriptor written before the operator; -1 for the operator's default.
    int descriptor = -1;
    // "<&" and ">&": a descriptor is duplicated unless the target is a file name.
    bool duplicates = false;
    // ">>" and "&>>" add to the file.
    bool appends = false;
    Word target;
    // A here-document's bytes.
    Bytes body;
};

struct Simple {
    std::vector<Word> words;
    std::vector<Redirect> redirects;
    // Its output goes to the next command through a pipe.
    bool piped = false;
    // More words than the reader keeps.
    bool overflow = false;
    // Where the command starts and ends in the scanned text.
    size_t begin = 0;
    size_t end = 0;
    // It holds a here-document, whose body lies outside that span.
    bool has_here_document = false;
};

// How many times a script sets each variable, anywhere in its text: a variable set
// once, to a value the reader knows, has that value after the setting; any other
// variable the script sets is unknown, since a loop or a function may run the
// settings in another order than the text shows them.
struct Settings {
    std::map<std::string, int, std::less<>> counts;
    // The script sets a variable whose name the reader cannot know (declare "$n"=…,
    // eval or source of a text it cannot read).
    bool any_name = false;
};

// The variables of one shell: this script's settings and values, and the shell that
// started it, whose exported variables it sees as its environment.
// A subshell ($(…), a pipeline's part) starts as a copy of the shell it forks from:
// it sees that shell's values and counts, and keeps its own changes to itself.
struct ShellVariables {
    ShellVariables() = default;
    ShellVariables(ShellVariables const&) = delete;
    ShellVariables& operator=(ShellVariables const&) = delete;

    // The shell that started this one as a new process, whose exported variables are
    // this one's environment.
    ShellVariables const* parent = nullptr;
    // For a subshell, the shell it is a copy of.
    ShellVariables const* forked_from = nullptr;
    Settings own_settings;
    Settings const* settings = &own_settings;
    std::map<std::string, Bytes, std::less<>> values;
    std::map<std::string, Bytes, std::less<>> aliases;
    // The variable of a `for` loop while its body is read for one of its values: the
    // value's text and marks (a pattern in the loop's list stays a pattern).
    std::map<std::string, std::pair<std::string, std::string>, std::less<>> loop_values;
};

struct Lookup {
    enum class Kind {
        Known,
        // A variable the line never sets: the environment the program gives its tools.
        Environment,
        Unknown,
    };
    Kind kind;
    std::string value;
    // For a loop's value: the marks of its bytes.
    std::string marks {};
};

// A variable's value where it is used. `previous` asks for the value a variable had
// before the setting that is being read (PATH=$PATH:/x).
Lookup look_up(ShellVariables const& scope, std::string_view name, bool previous);

// An alias the shell or the shell it forks from defined: its text, none when it is
// not known; no entry when there is no such alias.
Bytes const* find_alias(ShellVariables const& scope, std::string_view name);

// The end of a text that opened just before `at` with `open` ("(" of "$(", "{" of
// "${"), counting nested pairs outside quotes: the index of the closing one, or the
// text's size.
size_t closing_pair(std::string_view text, size_t at, char open = '(', char close = ')');

// Programs the reader treats alike: shells, interpreters of scripts, awk, deletions.
bool is_shell(std::string_view name);
bool is_interpreter(std::string_view name);
bool is_awk(std::string_view name);
bool is_deletion(std::string_view name);
// Variables whose value some program runs as a command line.
bool holds_command(std::string_view name);
// Variables that carry the settings every git below the agent's shell is given, so that
// no git runs a program the repository's configuration names: a line that changes or
// clears them may run git as the repository configures it.
bool carries_git_settings(std::string_view name);
// Whether `env` with these words (after its name) starts its command with an empty
// environment or without, or with other values of, the variables carries_git_settings
// names.
bool clears_git_settings(std::vector<Word> const& env_words);
bool is_option(std::string_view word);
// The name of an assignment word (NAME=, NAME+=, NAME[i]=) written unquoted; none
// for any other word.
std::optional<std::string_view> assignment_name(Word const& word);
// Drops a wrapper's own options from the front of `words` (the wrapper itself is
// gone already); `with_value` lists the short options whose value is the next word.
void drop_options(std::vector<Word>& words, std::string_view with_value);
// `rm` with options that together ask for recursion and force reads as "rm -rf".
void merge_rm_options(std::vector<std::string>& words);
bool starts_with_keyword(Simple const& command, std::string_view keyword);

class Reader;

// Splits a script into simple commands one at a time, the way a shell tokenises it:
// quotes and escapes removed, expansions made through the reader (which knows the
// variables as they stand when the command is reached), here-documents taken from
// the lines after their command.
class Scanner {
public:
    Scanner(std::string_view text, Reader& reader, ShellVariables& scope, int depth)
        : m_text(text)
        , m_reader(reader)
        , m_scope(scope)
        , m_depth(depth)
    {
    }

    std::optional<Simple> next();

private:
    void add(char c, char mark)
    {
        m_word.text += c;
        m_word.marks += mark;
        m_in_word = true;
    }
    void add_unknown()
    {
        if (!m_word.unknown)
            m_word.unknown_at = m_word.text.size();
        m_word.unknown = true;
        m_in_word = true;
    }
    void add_expansion(std::string_view value, bool quoted);
    void add_command_output(Bytes output, bool quoted);
    void add_lookup(std::string_view name, std::string_view as_written, bool quoted);
    void end_word();
    bool finish();

    size_t scan_single_quoted(size_t at);
    size_t scan_ansi_c(size_t at);
    size_t scan_double_quoted(std::string_view text, size_t at, bool stop_at_quote, bool here_document);
    size_t scan_dollar(std::string_view text, size_t at, bool quoted);
    size_t scan_backquote(std::string_view text, size_t at, bool quoted);
    size_t scan_redirect(size_t at);
    // The body of the here-document that `delimiter` ends, taken from the lines after
    // the command line; none when it holds expansions the reader cannot know.
    Bytes take_here_document(Word const& delimiter);
    Bytes expand_here_document(std::string_view body);

    std::string_view m_text;
    size_t m_at = 0;
    Reader& m_reader;
    ShellVariables& m_scope;
    int m_depth;

    Simple m_command;
    Word m_word;
    bool m_in_word = false;
    std::optional<Redirect> m_redirect;
    bool m_strip_tabs = false;
    // The line feed after which here-document bodies start, and where reading goes
    // on after the last of them.
    size_t m_bodies_after = std::string_view::npos;
    size_t m_resume_at = std::string_view::npos;
};

class Reader {
public:
    enum class Mode {
        Reading,
        // Only counts the settings of variables, every expansion unknown.
        Counting,
    };

    Reader(CommandReading& out, Mode mode)
        : m_out(out)
        , m_mode(mode)
    {
    }

    // Reads a script a new shell runs, with `parent` the shell that starts it; the
    // bytes the script writes.
    Bytes read_script(std::string_view text, int depth, ShellVariables const* parent)
    {
        if (depth > MAX_NESTING) {
            m_out.unreadable = true;
            return std::nullopt;
        }
        ShellVariables scope;
        scope.parent = parent;
        if (m_mode == Mode::Reading)
            scope.own_settings = count_settings(text, depth);
        return read_in_scope(text, depth, scope);
    }

    // Reads a script in a shell that already runs (eval, trap, a substitution's
    // subshell); the bytes it writes.
    Bytes read_in_scope(std::string_view text, int depth, ShellVariables& scope);

    Lookup look_up_variable(ShellVariables const& scope, std::string_view name, bool previous = false) const
    {
        if (m_mode == Mode::Counting)
            return { Lookup::Kind::Unknown, {} };
        return look_up(scope, name, previous);
    }

    // A command substitution: read in a subshell of `scope`, its output.
    Bytes substitute(std::string_view text, int depth, ShellVariables& scope)
    {
        if (depth + 1 > MAX_NESTING) {
            m_out.unreadable = true;
            return std::nullopt;
        }
        ShellVariables subshell;
        subshell.parent = scope.parent;
        subshell.forked_from = &scope;
        subshell.settings = scope.settings;
        return read_in_scope(text, depth + 1, subshell);
    }

    // A variable set to a value (none: a value the reader cannot know) or by a
    // command that sets it from input (read, for, mapfile, …).
    void set_variable(ShellVariables& scope, std::string_view name, Bytes value, bool from_input = false)
    {
        if (name == "GLOBIGNORE")
            m_out.dot_globs = true;
        if (carries_git_settings(name))
            m_out.unreadable = true;
        if (m_mode == Mode::Counting) {
            m_settings.counts[std::string(name)] += from_input ? 2 : 1;
            return;
        }
        if (value && value->size() > MAX_VALUE)
            value.reset();
        scope.values[std::string(name)] = from_input ? std::nullopt : std::move(value);
    }

    void set_unknown_names()
    {
        if (m_mode == Mode::Counting)
            m_settings.any_name = true;
    }

private:
    Settings count_settings(std::string_view text, int depth)
    {
        CommandReading scratch;
        Reader counter(scratch, Mode::Counting);
        ShellVariables scope;
        counter.read_in_scope(text, depth, scope);
        return counter.m_settings;
    }

    void add(CommandForm form);
    // Whether the loop's output goes on through a pipe.
    bool read_for_loop(Scanner& scanner, Simple& header, std::string_view text, ShellVariables& scope, int depth);
    Bytes run(Simple& command, Bytes const& input, ShellVariables& scope, int depth);
    Bytes run_words(std::vector<Word> words, CommandForm form, Bytes const& input, ShellVariables& scope, int depth);
    // The words of an alias the line defined in place of its name.
    void expand_alias(std::vector<Word>& words, CommandForm& form, ShellVariables& scope, int depth);
    // Strips wrappers, keywords and prefixes that run the command after them; false
    // when there were more than the reader follows.
    bool strip_wrappers(std::vector<Word>& words, int depth);
    // The words `env -S` splits its string into, taken from env's options.
    std::vector<Word> env_split_words(std::vector<Word> const& words, int depth);
    // Reads what the named program runs or writes; its output when the reader knows it.
    Bytes run_program(std::string const& name, std::vector<Word>& words, Bytes const& input, ShellVariables& scope,
        int depth, CommandForm& form);
    Bytes read_eval(std::vector<Word> const& words, ShellVariables& scope, int depth, CommandForm& form);
    Bytes read_source(
        std::vector<Word> const& words, Bytes const& input, ShellVariables& scope, int depth, CommandForm& form);
    void read_watch(std::vector<Word> const& words, ShellVariables& scope, int depth, CommandForm& form);
    // su -c, runuser -c, script -c and flock -c; runuser -u and flock then run the
    // command after them.
    void read_command_option(std::string const& name, std::vector<Word> const& words, Bytes const& input,
        ShellVariables& scope, int depth, CommandForm& form);
    void assign(Word const& word, ShellVariables& scope, int depth);
    Bytes read_shell(
        std::vector<Word> const& words, Bytes const& input, ShellVariables& scope, int depth, CommandForm& form);
    void read_interpreter(std::string_view name, std::vector<Word> const& words, Bytes const& input, CommandForm& form);
    void read_awk(std::vector<Word> const& words, CommandForm& form);
    void read_sed(std::vector<Word> const& words, CommandForm& form);
    void read_find(std::vector<Word> const& words, ShellVariables& scope, int depth);
    void read_xargs(
        std::vector<Word> const& words, Bytes const& input, ShellVariables& scope, int depth, CommandForm& form);
    // The index of the subcommand's word.
    size_t read_git(std::vector<Word>& words, ShellVariables& scope, int depth, CommandForm& form);
    // The scripts the git subcommand at `at` runs: rebase --exec, the filters of
    // filter-branch, bisect run, submodule foreach, and a "!" alias git config writes.
    void read_git_scripts(
        std::vector<Word> const& words, size_t at, ShellVariables& scope, int depth, CommandForm& form);
    void read_command_text(
        Word const& word, ShellVariables* same_shell, ShellVariables& scope, int depth, CommandForm& form);
    void note_settings(std::string_view name, std::vector<Word> const& words, ShellVariables& scope, int depth);
    Bytes produced(std::string_view name, std::vector<Word> const& words, Bytes const& input) const;
    // A script file the line itself wrote: what the line put in it.
    std::optional<Bytes> written_file(Word const& word) const;
    void write_file(Word const& target, Bytes const& content, bool appends);

    CommandReading& m_out;
    Mode m_mode;
    Settings m_settings;
    // While the command of a `find -exec` is read: the paths find starts from.
    std::optional<std::vector<std::string>> m_find_paths;
    bool m_find_follows_links = false;
    // Files the line writes through ">" or tee, by the name it gives them, and what it
    // writes there: a script written and run in one line is read like any other.
    std::map<std::string, Bytes, std::less<>> m_written;
    size_t m_simple_commands = 0;
    int m_loop_depth = 0;
};

} // namespace zephrin::agent::command_reading
