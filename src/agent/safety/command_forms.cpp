#include "agent/safety/command_forms.h"

#include "agent/safety/shell_text.h"
#include "base/ascii.h"
#include "base/base64.h"
#include "base/unicode.h"

#include <algorithm>
#include <map>
#include <optional>

namespace zephrin::agent {

namespace {

    using shell_text::EXPANDED;
    using shell_text::LITERAL;
    using shell_text::QUOTED;

    // Nested scripts are read this many levels deep; a command hidden deeper still makes
    // the line one the reader cannot read whole.
    constexpr int MAX_NESTING = 8;
    // Bounds on the work for a hostile line of many tiny commands or words; past them the
    // line is one the reader cannot read whole.
    constexpr size_t MAX_FORMS = 4096;
    constexpr size_t MAX_WORDS = 4096;
    // The largest variable value or stream the reader keeps; a larger one is unknown.
    constexpr size_t MAX_VALUE = 256 * 1024;
    constexpr size_t MAX_BRACE_WORDS = 256;
    // Items xargs would hand to a command one by one (-I) before the reader gives up.
    constexpr size_t MAX_XARGS_RUNS = 64;
    constexpr int MAX_LOOP_DEPTH = 4;

    // Bytes that a shell reads as the end of a simple command outside quotes.
    bool ends_command(char c)
    {
        return c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' || c == ')' || c == '`';
    }

    bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

    bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
    bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

    bool is_name(std::string_view text)
    {
        return !text.empty() && is_name_start(text[0]) && std::all_of(text.begin(), text.end(), is_name_char);
    }

    bool is_digits(std::string_view text)
    {
        return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    }

    std::string_view base_name(std::string_view word)
    {
        auto slash = word.find_last_of("/\\");
        return slash == std::string_view::npos ? word : word.substr(slash + 1);
    }

    bool one_of(std::string_view word, std::initializer_list<std::string_view> list)
    {
        return std::find(list.begin(), list.end(), word) != list.end();
    }

    // Bytes a stream or a variable holds, or none when the reader cannot know them.
    using Bytes = std::optional<std::string>;

    void append_bytes(Bytes& into, Bytes const& more)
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

    Word known_word(std::string text)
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
    struct Scope {
        Scope() = default;
        Scope(Scope const&) = delete;
        Scope& operator=(Scope const&) = delete;

        // The shell that started this one as a new process, whose exported variables are
        // this one's environment.
        Scope const* parent = nullptr;
        // For a subshell, the shell it is a copy of.
        Scope const* forked_from = nullptr;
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

    // Variables the system sets in every shell the tools start, to values the model does
    // not choose; a command may use them as written. Any other variable the line does not
    // set may be empty or anything else, so its value is unknown.
    bool is_system_variable(std::string_view name)
    {
        static constexpr std::string_view NAMES[] = { "IFS", "HOME", "PATH", "PWD", "OLDPWD", "USER", "LOGNAME",
            "SHELL", "TMPDIR", "TMP", "TEMP", "LANG", "LANGUAGE", "TERM", "COLORTERM", "HOSTNAME", "HOSTTYPE", "OSTYPE",
            "MACHTYPE", "UID", "EUID", "PPID", "SHLVL", "RANDOM", "SRANDOM", "SECONDS", "LINENO", "BASHPID", "BASH",
            "BASH_VERSION", "EPOCHSECONDS", "EPOCHREALTIME", "COLUMNS", "LINES", "CI", "CARGO_HOME", "RUSTUP_HOME",
            "GOROOT", "GOPATH", "JAVA_HOME", "GRADLE_HOME", "MAVEN_HOME", "M2_HOME", "NVM_DIR", "NVM_BIN", "NODE_PATH",
            "PNPM_HOME", "BUN_INSTALL", "VIRTUAL_ENV", "CONDA_PREFIX", "SDKMAN_DIR", "DOTNET_ROOT", "ANDROID_HOME",
            "ANDROID_SDK_ROOT", "CMAKE_PREFIX_PATH", "PKG_CONFIG_PATH", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
            "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR" };
        return std::find(std::begin(NAMES), std::end(NAMES), name) != std::end(NAMES) || name.starts_with("LC_");
    }

    // A variable's value where it is used. `previous` asks for the value a variable had
    // before the setting that is being read (PATH=$PATH:/x).
    Lookup look_up(Scope const& scope, std::string_view name, bool previous)
    {
        for (Scope const* at = &scope; at; at = at->parent) {
            for (Scope const* level = at; level; level = level->forked_from) {
                if (auto pinned = level->loop_values.find(name); pinned != level->loop_values.end())
                    return { Lookup::Kind::Known, pinned->second.first, pinned->second.second };
            }
            if (at->settings->any_name)
                return { Lookup::Kind::Unknown, {} };
            auto count = at->settings->counts.find(name);
            if (count == at->settings->counts.end())
                continue;
            Bytes const* value = nullptr;
            for (Scope const* level = at; level && !value; level = level->forked_from) {
                if (auto found = level->values.find(name); found != level->values.end())
                    value = &found->second;
            }
            // The only setting of the variable, not made yet: before it, the variable
            // holds what the shell that started this one gave it.
            if (previous && count->second == 1 && !value)
                continue;
            if (count->second != 1 || !value || !*value)
                return { Lookup::Kind::Unknown, {} };
            return { Lookup::Kind::Known, **value };
        }
        if (is_system_variable(name))
            return { Lookup::Kind::Environment, {} };
        return { Lookup::Kind::Unknown, {} };
    }

    // An alias the shell or the shell it forks from defined: its text, none when it is
    // not known; no entry when there is no such alias.
    Bytes const* find_alias(Scope const& scope, std::string_view name)
    {
        for (Scope const* level = &scope; level; level = level->forked_from) {
            if (auto found = level->aliases.find(name); found != level->aliases.end())
                return &found->second;
        }
        return nullptr;
    }

    // The end of a text that opened just before `at` with `open` ("(" of "$(", "{" of
    // "${"), counting nested pairs outside quotes: the index of the closing one, or the
    // text's size.
    size_t closing_pair(std::string_view text, size_t at, char open = '(', char close = ')')
    {
        int depth = 1;
        for (size_t i = at; i < text.size(); ++i) {
            char c = text[i];
            if (c == '\\') {
                ++i;
            } else if (c == '\'') {
                auto end = text.find('\'', i + 1);
                i = end == std::string_view::npos ? text.size() : end;
            } else if (c == '"') {
                for (++i; i < text.size() && text[i] != '"'; ++i) {
                    if (text[i] == '\\')
                        ++i;
                }
            } else if (c == open) {
                ++depth;
            } else if (c == close && --depth == 0) {
                return i;
            }
        }
        return text.size();
    }

    class Reader;

    // Splits a script into simple commands one at a time, the way a shell tokenises it:
    // quotes and escapes removed, expansions made through the reader (which knows the
    // variables as they stand when the command is reached), here-documents taken from
    // the lines after their command.
    class Scanner {
    public:
        Scanner(std::string_view text, Reader& reader, Scope& scope, int depth)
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
        Scope& m_scope;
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
        Bytes read_script(std::string_view text, int depth, Scope const* parent)
        {
            if (depth > MAX_NESTING) {
                m_out.unreadable = true;
                return std::nullopt;
            }
            Scope scope;
            scope.parent = parent;
            if (m_mode == Mode::Reading)
                scope.own_settings = count_settings(text, depth);
            return read_in_scope(text, depth, scope);
        }

        // Reads a script in a shell that already runs (eval, trap, a substitution's
        // subshell); the bytes it writes.
        Bytes read_in_scope(std::string_view text, int depth, Scope& scope);

        Lookup look_up_variable(Scope const& scope, std::string_view name, bool previous = false) const
        {
            if (m_mode == Mode::Counting)
                return { Lookup::Kind::Unknown, {} };
            return look_up(scope, name, previous);
        }

        // A command substitution: read in a subshell of `scope`, its output.
        Bytes substitute(std::string_view text, int depth, Scope& scope)
        {
            if (depth + 1 > MAX_NESTING) {
                m_out.unreadable = true;
                return std::nullopt;
            }
            Scope subshell;
            subshell.parent = scope.parent;
            subshell.forked_from = &scope;
            subshell.settings = scope.settings;
            return read_in_scope(text, depth + 1, subshell);
        }

        // A variable set to a value (none: a value the reader cannot know) or by a
        // command that sets it from input (read, for, mapfile, …).
        void set_variable(Scope& scope, std::string_view name, Bytes value, bool from_input = false)
        {
            if (name == "GLOBIGNORE")
                m_out.dot_globs = true;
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
            Scope scope;
            counter.read_in_scope(text, depth, scope);
            return counter.m_settings;
        }

        void add(CommandForm form);
        // Whether the loop's output goes on through a pipe.
        bool read_for_loop(Scanner& scanner, Simple& header, std::string_view text, Scope& scope, int depth);
        Bytes run(Simple& command, Bytes const& input, Scope& scope, int depth);
        Bytes run_words(std::vector<Word> words, CommandForm form, Bytes const& input, Scope& scope, int depth);
        void assign(Word const& word, Scope& scope, int depth);
        Bytes read_shell(
            std::vector<Word> const& words, Bytes const& input, Scope& scope, int depth, CommandForm& form);
        void read_interpreter(
            std::string_view name, std::vector<Word> const& words, Bytes const& input, CommandForm& form);
        void read_awk(std::vector<Word> const& words, CommandForm& form);
        void read_sed(std::vector<Word> const& words, CommandForm& form);
        void read_find(std::vector<Word> const& words, Scope& scope, int depth);
        void read_xargs(std::vector<Word> const& words, Bytes const& input, Scope& scope, int depth, CommandForm& form);
        // The index of the subcommand's word.
        size_t read_git(std::vector<Word>& words, Scope& scope, int depth, CommandForm& form);
        void read_command_text(Word const& word, Scope* same_shell, Scope& scope, int depth, CommandForm& form);
        void note_settings(std::string_view name, std::vector<Word> const& words, Scope& scope, int depth);
        Bytes produced(std::string_view name, std::vector<Word> const& words, Bytes const& input) const;
        // A script file the line itself wrote: what the line put in it.
        std::optional<Bytes> written_file(Word const& word) const;
        void write_file(Word const& target, Bytes const& content, bool appends);

        CommandReading& m_out;
        Mode m_mode;
        Settings m_settings;
        // While the command of a `find -exec` is read: the paths find starts from.
        std::optional<std::vector<std::string>> m_find_paths;
        // Files the line writes through ">" or tee, by the name it gives them, and what it
        // writes there: a script written and run in one line is read like any other.
        std::map<std::string, Bytes, std::less<>> m_written;
        size_t m_simple_commands = 0;
        int m_loop_depth = 0;
    };

    void Scanner::add_expansion(std::string_view value, bool quoted)
    {
        if (quoted) {
            for (char c : value)
                add(c, QUOTED);
            m_in_word = true;
            return;
        }
        // Unquoted, the value is split into fields at the characters of IFS.
        std::string separators = " \t\n";
        auto ifs = m_reader.look_up_variable(m_scope, "IFS");
        if (ifs.kind == Lookup::Kind::Unknown) {
            add_unknown();
            return;
        }
        if (ifs.kind == Lookup::Kind::Known)
            separators = ifs.value;
        for (char c : value) {
            if (separators.find(c) != std::string::npos)
                end_word();
            else
                add(c, EXPANDED);
        }
    }

    void Scanner::add_lookup(std::string_view name, std::string_view as_written, bool quoted)
    {
        // Inside the value of a setting of the same variable, the value before it.
        bool const previous = m_word.text.size() > name.size() && m_word.text.starts_with(name)
            && (m_word.text.substr(name.size()) == "=" || m_word.text.substr(name.size()) == "+=")
            && m_word.marks.find_first_not_of(LITERAL) == std::string::npos;
        auto found = m_reader.look_up_variable(m_scope, name, previous);
        switch (found.kind) {
        case Lookup::Kind::Known:
            if (!found.marks.empty()) {
                for (size_t i = 0; i < found.value.size(); ++i)
                    add(found.value[i], found.marks[i] == QUOTED ? QUOTED : EXPANDED);
                m_in_word = true;
                return;
            }
            add_expansion(found.value, quoted);
            return;
        case Lookup::Kind::Environment:
            for (char c : as_written)
                add(c, QUOTED);
            m_word.environment = true;
            return;
        case Lookup::Kind::Unknown:
            add_unknown();
            return;
        }
    }

    void Scanner::end_word()
    {
        if (!m_in_word)
            return;
        Word word = std::move(m_word);
        m_word = {};
        m_in_word = false;

        std::vector<Word> words;
        if (!word.unknown) {
            auto braced = shell_text::expand_braces({ word.text, word.marks }, MAX_BRACE_WORDS);
            if (!braced) {
                word.unknown = true;
                words.push_back(std::move(word));
            } else if (braced->size() == 1) {
                words.push_back(std::move(word));
            } else {
                for (auto& one : *braced) {
                    Word expanded = word;
                    expanded.text = std::move(one.text);
                    expanded.marks = std::move(one.marks);
                    words.push_back(std::move(expanded));
                }
            }
        } else {
            words.push_back(std::move(word));
        }

        if (m_redirect) {
            Redirect redirect = std::move(*m_redirect);
            m_redirect.reset();
            redirect.target = std::move(words.front());
            if (redirect.duplicates && !is_digits(redirect.target.text) && redirect.target.text != "-")
                redirect.duplicates = false;
            if (redirect.kind == Redirect::Kind::HereDocument) {
                redirect.body = take_here_document(redirect.target);
                m_command.has_here_document = true;
            }
            m_command.redirects.push_back(std::move(redirect));
            return;
        }
        for (auto& one : words) {
            if (m_command.words.size() >= MAX_WORDS) {
                m_command.overflow = true;
                return;
            }
            m_command.words.push_back(std::move(one));
        }
    }

    bool Scanner::finish()
    {
        end_word();
        m_redirect.reset();
        return !m_command.words.empty() || !m_command.redirects.empty() || m_command.overflow;
    }

    size_t Scanner::scan_single_quoted(size_t at)
    {
        size_t end = m_text.find('\'', at + 1);
        if (end == std::string_view::npos)
            end = m_text.size();
        for (size_t i = at + 1; i < end; ++i)
            add(m_text[i], QUOTED);
        m_in_word = true;
        m_word.quoted = true;
        return std::min(end + 1, m_text.size());
    }

    size_t Scanner::scan_ansi_c(size_t at)
    {
        size_t i = at + 2;
        while (i < m_text.size() && m_text[i] != '\'') {
            if (m_text[i] == '\\' && i + 1 < m_text.size())
                ++i;
            ++i;
        }
        auto decoded = shell_text::decode_ansi_c(m_text.substr(at + 2, std::min(i, m_text.size()) - (at + 2)));
        for (char c : decoded)
            add(c, QUOTED);
        m_in_word = true;
        m_word.quoted = true;
        return std::min(i + 1, m_text.size());
    }

    size_t Scanner::scan_double_quoted(std::string_view text, size_t at, bool stop_at_quote, bool here_document)
    {
        m_in_word = true;
        m_word.quoted = true;
        size_t i = at;
        std::string_view const escapable = here_document ? "$`\\\n" : "$`\"\\\n";
        while (i < text.size()) {
            char c = text[i];
            if (stop_at_quote && c == '"')
                return i + 1;
            if (c == '\\' && i + 1 < text.size() && escapable.find(text[i + 1]) != std::string_view::npos) {
                if (text[i + 1] != '\n')
                    add(text[i + 1], QUOTED);
                i += 2;
            } else if (c == '$') {
                i = scan_dollar(text, i, true);
            } else if (c == '`') {
                i = scan_backquote(text, i, true);
            } else {
                add(c, QUOTED);
                ++i;
            }
        }
        return text.size();
    }

    size_t Scanner::scan_dollar(std::string_view text, size_t at, bool quoted)
    {
        size_t const after = at + 1;
        if (after >= text.size()) {
            add('$', quoted ? QUOTED : LITERAL);
            return after;
        }
        char next = text[after];
        if (next == '(') {
            if (after + 1 < text.size() && text[after + 1] == '(') {
                // Arithmetic gives a number; substitutions inside it still run.
                size_t close = closing_pair(text, after + 2);
                m_reader.substitute(text.substr(after + 2, close - (after + 2)), m_depth, m_scope);
                add_expansion("0", quoted);
                return std::min(close + 2, text.size());
            }
            size_t close = closing_pair(text, after + 1);
            auto output = m_reader.substitute(text.substr(after + 1, close - (after + 1)), m_depth, m_scope);
            if (output) {
                while (!output->empty() && output->back() == '\n')
                    output->pop_back();
                add_expansion(*output, quoted);
                m_in_word = true;
            } else {
                add_unknown();
            }
            return std::min(close + 1, text.size());
        }
        if (next == '{') {
            size_t close = closing_pair(text, after + 1, '{', '}');
            auto content = text.substr(after + 1, close - (after + 1));
            size_t const end = std::min(close + 1, text.size());
            if (is_name(content)) {
                add_lookup(content, text.substr(at, end - at), quoted);
            } else if (content.size() > 1 && content[0] == '#'
                && content.find_first_of("$`(") == std::string_view::npos) {
                add_expansion("0", quoted);
            } else {
                // ${x:-word}, ${!x}, ${x/a/b}, positional parameters and the like: the value
                // is not known, but substitutions in the word still run.
                size_t name_end = 0;
                while (name_end < content.size() && is_name_char(content[name_end]))
                    ++name_end;
                if (name_end > 0 && name_end + 1 < content.size()
                    && (content.substr(name_end, 1) == "=" || content.substr(name_end, 2) == ":="))
                    m_reader.set_variable(m_scope, content.substr(0, name_end), std::nullopt, true);
                if (content.find_first_of("$`") != std::string_view::npos)
                    m_reader.substitute(content, m_depth, m_scope);
                add_unknown();
            }
            return end;
        }
        if (is_name_start(next)) {
            size_t end = after;
            while (end < text.size() && is_name_char(text[end]))
                ++end;
            add_lookup(text.substr(after, end - after), text.substr(at, end - at), quoted);
            return end;
        }
        if (next == '0') {
            // The shell's own name: a shell.
            add_expansion("bash", quoted);
            return after + 1;
        }
        if ((next >= '1' && next <= '9') || next == '@' || next == '*' || next == '_' || next == '-') {
            add_unknown();
            return after + 1;
        }
        if (next == '#') {
            add_expansion("0", quoted);
            return after + 1;
        }
        if (next == '?' || next == '$' || next == '!') {
            for (char c : text.substr(at, 2))
                add(c, QUOTED);
            return after + 1;
        }
        add('$', quoted ? QUOTED : LITERAL);
        return after;
    }

    size_t Scanner::scan_backquote(std::string_view text, size_t at, bool quoted)
    {
        std::string inner;
        size_t i = at + 1;
        for (; i < text.size() && text[i] != '`'; ++i) {
            if (text[i] == '\\' && i + 1 < text.size()
                && (text[i + 1] == '`' || text[i + 1] == '\\' || text[i + 1] == '$')) {
                ++i;
            }
            inner += text[i];
        }
        auto output = m_reader.substitute(inner, m_depth, m_scope);
        if (output) {
            while (!output->empty() && output->back() == '\n')
                output->pop_back();
            add_expansion(*output, quoted);
            m_in_word = true;
        } else {
            add_unknown();
        }
        return std::min(i + 1, text.size());
    }

    size_t Scanner::scan_redirect(size_t at)
    {
        Redirect redirect;
        // "2>", "0<": the digits named the descriptor, they were no word.
        if (m_in_word && is_digits(m_word.text) && m_word.marks.find_first_not_of(LITERAL) == std::string::npos
            && !m_word.unknown) {
            redirect.descriptor = std::stoi(m_word.text.substr(0, 4));
            m_word = {};
            m_in_word = false;
        }
        end_word();
        auto rest = m_text.substr(at);
        size_t length = 1;
        if (rest.starts_with("<<<")) {
            redirect.kind = Redirect::Kind::HereString;
            length = 3;
        } else if (rest.starts_with("<<-")) {
            redirect.kind = Redirect::Kind::HereDocument;
            m_strip_tabs = true;
            length = 3;
        } else if (rest.starts_with("<<")) {
            redirect.kind = Redirect::Kind::HereDocument;
            m_strip_tabs = false;
            length = 2;
        } else if (rest.starts_with("<>")) {
            redirect.kind = Redirect::Kind::Input;
            length = 2;
        } else if (rest.starts_with("<&")) {
            redirect.kind = Redirect::Kind::Input;
            redirect.duplicates = true;
            length = 2;
        } else if (rest.starts_with("<")) {
            redirect.kind = Redirect::Kind::Input;
        } else {
            redirect.kind = Redirect::Kind::Output;
            redirect.appends = rest.starts_with(">>");
            length = rest.starts_with(">>") || rest.starts_with(">|") ? 2 : 1;
            if (rest.starts_with(">&")) {
                redirect.duplicates = true;
                length = 2;
            }
        }
        m_redirect = std::move(redirect);
        return at + length;
    }

    Bytes Scanner::take_here_document(Word const& delimiter)
    {
        size_t start = m_resume_at;
        if (m_bodies_after == std::string_view::npos) {
            m_bodies_after = m_text.find('\n', m_at);
            if (m_bodies_after == std::string_view::npos) {
                m_bodies_after = m_text.size();
                m_resume_at = m_text.size();
                return std::string();
            }
            start = m_bodies_after + 1;
        }
        std::string body;
        size_t at = start;
        while (at < m_text.size()) {
            size_t end = m_text.find('\n', at);
            if (end == std::string_view::npos)
                end = m_text.size();
            auto line = m_text.substr(at, end - at);
            if (m_strip_tabs)
                line.remove_prefix(std::min(line.find_first_not_of('\t'), line.size()));
            at = std::min(end + 1, m_text.size());
            if (line == delimiter.text)
                break;
            body.append(line).push_back('\n');
            if (body.size() > MAX_VALUE)
                return std::nullopt;
        }
        m_resume_at = at;
        return delimiter.quoted ? Bytes(std::move(body)) : expand_here_document(body);
    }

    Bytes Scanner::expand_here_document(std::string_view body)
    {
        Word saved = std::move(m_word);
        bool const saved_in_word = m_in_word;
        m_word = {};
        scan_double_quoted(body, 0, false, true);
        Bytes expanded = m_word.unknown ? std::nullopt : Bytes(std::move(m_word.text));
        m_word = std::move(saved);
        m_in_word = saved_in_word;
        return expanded;
    }

    std::optional<Simple> Scanner::next()
    {
        m_command = {};
        m_command.begin = m_at;
        auto done = [&] {
            m_command.end = m_at;
            return std::exchange(m_command, {});
        };
        while (m_at < m_text.size()) {
            char c = m_text[m_at];
            char const following = m_at + 1 < m_text.size() ? m_text[m_at + 1] : '\0';
            if (c == '\n') {
                end_word();
                if (m_at == m_bodies_after) {
                    m_at = m_resume_at;
                    m_bodies_after = std::string_view::npos;
                    m_resume_at = std::string_view::npos;
                } else {
                    ++m_at;
                }
                if (finish())
                    return done();
            } else if (is_blank(c)) {
                end_word();
                ++m_at;
            } else if (c == '&' && following == '>') {
                // "&>" and "&>>" send both streams to a file.
                end_word();
                Redirect redirect;
                redirect.kind = Redirect::Kind::Output;
                redirect.appends = m_text.substr(m_at).starts_with("&>>");
                m_redirect = std::move(redirect);
                m_at += m_text.substr(m_at).starts_with("&>>") ? 3 : 2;
            } else if (c == '|') {
                end_word();
                bool const pipe = following != '|';
                m_at += following == '|' || following == '&' ? 2 : 1;
                // "(…) | sh": the pipe carries the output of the group that just closed.
                if (finish() || pipe) {
                    m_command.piped = pipe;
                    return done();
                }
            } else if (c == '(' && m_in_word && !m_word.text.empty() && m_word.marks.back() == LITERAL
                && std::string_view("@!+*?").find(m_word.text.back()) != std::string_view::npos) {
                // An extended pattern: @(…), !(…), +(…), *(…), ?(…).
                size_t close = closing_pair(m_text, m_at + 1);
                for (size_t i = m_at; i <= std::min(close, m_text.size() - 1); ++i)
                    add(m_text[i], LITERAL);
                m_at = std::min(close + 1, m_text.size());
            } else if (c == '(' && m_in_word && !m_word.text.empty() && m_word.text.back() == '='
                && m_word.marks.back() == LITERAL) {
                // An array assignment: its elements are no command, their value is not kept.
                size_t close = closing_pair(m_text, m_at + 1);
                m_reader.substitute(m_text.substr(m_at + 1, close - (m_at + 1)), m_depth, m_scope);
                add_unknown();
                m_at = std::min(close + 1, m_text.size());
            } else if (c == ';' || c == '&' || c == '(' || c == ')') {
                end_word();
                ++m_at;
                if (finish())
                    return done();
            } else if (c == '#' && !m_in_word) {
                while (m_at < m_text.size() && m_text[m_at] != '\n')
                    ++m_at;
            } else if (c == '\\') {
                if (following == '\n') {
                    m_at += 2;
                    continue;
                }
                if (m_at + 1 < m_text.size())
                    add(following, QUOTED);
                m_word.quoted = true;
                m_in_word = true;
                m_at += 2;
            } else if (c == '\'') {
                m_at = scan_single_quoted(m_at);
            } else if (c == '$' && following == '\'') {
                m_at = scan_ansi_c(m_at);
            } else if (c == '$' && following == '"') {
                m_at = scan_double_quoted(m_text, m_at + 2, true, false);
            } else if (c == '"') {
                m_at = scan_double_quoted(m_text, m_at + 1, true, false);
            } else if (c == '$') {
                m_at = scan_dollar(m_text, m_at, false);
            } else if (c == '`') {
                m_at = scan_backquote(m_text, m_at, false);
            } else if ((c == '<' || c == '>') && following == '(') {
                // A process substitution: a path whose reader gets the command's output.
                size_t close = closing_pair(m_text, m_at + 2);
                auto output = m_reader.substitute(m_text.substr(m_at + 2, close - (m_at + 2)), m_depth, m_scope);
                for (char p : std::string_view("/dev/fd/63"))
                    add(p, QUOTED);
                m_word.has_stream = c == '<';
                m_word.stream = c == '<' ? std::move(output) : std::nullopt;
                m_at = std::min(close + 1, m_text.size());
            } else if (c == '<' || c == '>') {
                m_at = scan_redirect(m_at);
            } else {
                add(c, LITERAL);
                ++m_at;
            }
        }
        if (finish())
            return done();
        return std::nullopt;
    }

    bool is_shell(std::string_view name)
    {
        return one_of(name,
            { "bash", "sh", "zsh", "dash", "ksh", "mksh", "ash", "yash", "rbash", "fish", "csh", "tcsh", "ksh93",
                "pdksh", "posh" });
    }

    bool is_interpreter(std::string_view name)
    {
        return name.starts_with("python") || name.starts_with("pypy") || name.starts_with("perl")
            || name.starts_with("ruby") || name.starts_with("php") || name.starts_with("lua")
            || one_of(name,
                { "node", "nodejs", "bun", "deno", "rscript", "r", "pwsh", "powershell", "osascript", "tclsh", "wish",
                    "jshell", "irb", "gdb" });
    }

    bool is_awk(std::string_view name) { return one_of(name, { "awk", "gawk", "mawk", "nawk", "busybox-awk" }); }

    bool is_deletion(std::string_view name) { return one_of(name, { "rm", "unlink", "rmdir", "shred", "srm" }); }

    // Variables whose value some program runs as a command line.
    bool holds_command(std::string_view name)
    {
        return one_of(name,
            { "PAGER", "GIT_PAGER", "MANPAGER", "EDITOR", "VISUAL", "GIT_EDITOR", "GIT_SEQUENCE_EDITOR",
                "GIT_SSH_COMMAND", "GIT_EXTERNAL_DIFF", "GIT_ASKPASS", "SSH_ASKPASS", "SUDO_ASKPASS", "PS4",
                "PROMPT_COMMAND", "BROWSER" });
    }

    bool is_option(std::string_view word) { return word.size() > 1 && word[0] == '-'; }

    // The name of an assignment word (NAME=, NAME+=, NAME[i]=) written unquoted; none
    // for any other word.
    std::optional<std::string_view> assignment_name(Word const& word)
    {
        auto equals = word.text.find('=');
        if (equals == 0 || equals == std::string::npos || (word.unknown && word.unknown_at <= equals))
            return std::nullopt;
        for (size_t i = 0; i <= equals; ++i) {
            if (word.marks[i] != LITERAL)
                return std::nullopt;
        }
        std::string_view name = std::string_view(word.text).substr(0, equals);
        if (name.back() == '+')
            name.remove_suffix(1);
        if (auto bracket = name.find('['); bracket != std::string_view::npos && name.back() == ']')
            name = name.substr(0, bracket);
        if (!is_name(name))
            return std::nullopt;
        return name;
    }

    // Drops a wrapper's own options from the front of `words` (the wrapper itself is
    // gone already); `with_value` lists the short options whose value is the next word.
    void drop_options(std::vector<Word>& words, std::string_view with_value)
    {
        size_t at = 0;
        while (at < words.size() && is_option(words[at].text)) {
            std::string const& option = words[at].text;
            ++at;
            if (option == "--")
                break;
            bool const takes_value
                = option.size() == 2 && option[0] == '-' && with_value.find(option[1]) != std::string_view::npos;
            if (takes_value && at < words.size())
                ++at;
        }
        words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(at));
    }

    // `rm` with options that together ask for recursion and force reads as "rm -rf". The
    // first option must ask for one of the two, as the pattern's "first word after rm"
    // rule has it; the options after it complete the pair.
    void merge_rm_options(std::vector<std::string>& words)
    {
        size_t end = 1;
        while (end < words.size() && is_option(words[end]) && words[end] != "--")
            ++end;
        if (end == 1)
            return;
        auto flags_of = [](std::string_view option, bool& recursive, bool& force) {
            if (option.starts_with("--")) {
                recursive |= option == "--recursive";
                force |= option == "--force";
                return;
            }
            recursive |= option.find_first_of("rR") != std::string_view::npos;
            force |= option.find('f') != std::string_view::npos;
        };
        bool first_recursive = false;
        bool first_force = false;
        flags_of(words[1], first_recursive, first_force);
        if (!first_recursive && !first_force)
            return;
        bool recursive = false;
        bool force = false;
        for (size_t i = 1; i < end; ++i)
            flags_of(words[i], recursive, force);
        if (!recursive || !force)
            return;
        words.erase(words.begin() + 1, words.begin() + static_cast<std::ptrdiff_t>(end));
        words.insert(words.begin() + 1, "-rf");
    }

    bool starts_with_keyword(Simple const& command, std::string_view keyword)
    {
        return !command.words.empty() && command.words.front().text == keyword
            && command.words.front().marks.find_first_not_of(LITERAL) == std::string::npos;
    }

    Bytes Reader::read_in_scope(std::string_view text, int depth, Scope& scope)
    {
        if (depth > MAX_NESTING) {
            m_out.unreadable = true;
            return std::nullopt;
        }
        Scanner scanner(text, *this, scope, depth);
        Bytes output = std::string();
        Bytes piped;
        bool pipe_open = false;
        while (auto command = scanner.next()) {
            if (m_out.forms.size() >= MAX_FORMS || ++m_simple_commands > MAX_FORMS * 4) {
                m_out.unreadable = true;
                return std::nullopt;
            }
            if (starts_with_keyword(*command, "for") && command->words.size() > 1) {
                // What a loop writes is not followed.
                pipe_open = read_for_loop(scanner, *command, text, scope, depth);
                piped.reset();
                output.reset();
                continue;
            }
            // Without a pipe a command reads nothing: the tools' children get no input.
            Bytes const input = pipe_open ? piped : Bytes(std::string());
            auto written = run(*command, input, scope, depth);
            pipe_open = command->piped;
            if (pipe_open)
                piped = std::move(written);
            else
                append_bytes(output, written);
        }
        return output;
    }

    // A `for` loop over a list the reader knows is read once for each value, the loop's
    // variable standing for that value; over any other list, once with the variable
    // unknown. The header itself is a command whose words are judged like any other's.
    bool Reader::read_for_loop(Scanner& scanner, Simple& header, std::string_view text, Scope& scope, int depth)
    {
        constexpr size_t MAX_LOOP_VALUES = 16;
        std::string const name = header.words[1].text;
        std::optional<std::vector<Word>> values;
        if (header.words.size() > 2 && header.words[2].text == "in") {
            values.emplace(header.words.begin() + 3, header.words.end());
            if (values->size() > MAX_LOOP_VALUES
                || std::any_of(values->begin(), values->end(), [](Word const& word) { return word.unknown; }))
                values.reset();
        }
        run(header, std::string(), scope, depth);

        std::vector<Simple> body;
        size_t body_begin = std::string_view::npos;
        size_t body_end = 0;
        int level = 0;
        bool closed = false;
        bool here_document = false;
        bool piped = false;
        while (auto next = scanner.next()) {
            if (++m_simple_commands > MAX_FORMS * 4) {
                m_out.unreadable = true;
                return false;
            }
            if (body_begin == std::string_view::npos)
                body_begin = next->begin;
            here_document |= next->has_here_document;
            if (starts_with_keyword(*next, "do"))
                ++level;
            if (starts_with_keyword(*next, "done") && --level <= 0) {
                body_end = next->end;
                piped = next->piped;
                closed = true;
                body.push_back(std::move(*next));
                break;
            }
            body.push_back(std::move(*next));
        }
        // Loops inside loops are read value by value only a few levels deep.
        if (closed && !here_document && values && m_mode == Mode::Reading && m_loop_depth < MAX_LOOP_DEPTH) {
            auto const span = text.substr(body_begin, body_end - body_begin);
            ++m_loop_depth;
            for (auto const& value : *values) {
                std::string marks = value.has_glob() ? value.marks : std::string(value.text.size(), QUOTED);
                scope.loop_values[name] = { value.text, std::move(marks) };
                read_in_scope(span, depth, scope);
            }
            --m_loop_depth;
            scope.loop_values.erase(name);
            return piped;
        }
        Bytes pipe;
        bool pipe_open = false;
        for (auto& command : body) {
            auto written = run(command, pipe_open ? pipe : Bytes(std::string()), scope, depth);
            pipe_open = command.piped;
            pipe = std::move(written);
        }
        return piped;
    }

    void Reader::add(CommandForm form)
    {
        if (m_find_paths && !form.words.empty() && is_deletion(form.words.front())) {
            // A deletion find runs on every path it meets is a recursive one.
            form.words = { "rm", "-rf" };
            form.words.insert(form.words.end(), m_find_paths->begin(), m_find_paths->end());
        }
        for (auto const& word : form.words) {
            // The option names are ASCII.
            auto lower = ascii::to_lower(word);
            if (lower.contains("dotglob") || lower.contains("globignore"))
                m_out.dot_globs = true;
            if (lower.contains("nocaseglob"))
                m_out.fold_case_globs = true;
        }
        if (form.unreadable)
            m_out.unreadable = true;
        if (m_out.forms.size() >= MAX_FORMS) {
            m_out.unreadable = true;
            return;
        }
        m_out.forms.push_back(std::move(form));
    }

    void Reader::read_command_text(Word const& word, Scope* same_shell, Scope& scope, int depth, CommandForm& form)
    {
        if (word.unknown || word.has_stream) {
            form.unreadable = true;
            return;
        }
        if (same_shell)
            read_in_scope(word.text, depth + 1, *same_shell);
        else
            read_script(word.text, depth + 1, &scope);
    }

    void Reader::assign(Word const& word, Scope& scope, int depth)
    {
        auto name = assignment_name(word);
        if (!name)
            return;
        std::string const key(*name);
        Bytes value;
        if (!word.unknown)
            value = word.text.substr(word.text.find('=') + 1);
        // NAME+=x and NAME[i]=x change a value the reader does not follow.
        bool const partial = word.text[key.size()] != '=';
        if (holds_command(key)) {
            CommandForm ignored;
            read_command_text(known_word(value.value_or("")), nullptr, scope, depth, ignored);
            if (!value || ignored.unreadable)
                m_out.unreadable = true;
        }
        set_variable(scope, key, partial ? std::nullopt : value, partial);
    }

    // Commands that set variables from their input or arguments.
    void Reader::note_settings(std::string_view name, std::vector<Word> const& words, Scope& scope, int depth)
    {
        auto set_from_input = [&](std::string_view variable) {
            if (is_name(variable))
                set_variable(scope, variable, std::nullopt, true);
        };
        if (name == "read") {
            for (size_t i = 1; i < words.size(); ++i) {
                auto const& word = words[i].text;
                if (word.size() == 2 && word[0] == '-'
                    && std::string_view("adinNptu").find(word[1]) != std::string_view::npos) {
                    if (word == "-a" && i + 1 < words.size())
                        set_from_input(words[i + 1].text);
                    ++i;
                } else if (!is_option(word)) {
                    set_from_input(word);
                }
                if (words[i].unknown)
                    set_unknown_names();
            }
            set_from_input("REPLY");
        } else if (name == "mapfile" || name == "readarray") {
            std::string_view variable = "MAPFILE";
            for (size_t i = 1; i < words.size(); ++i) {
                auto const& word = words[i].text;
                if (word.size() == 2 && word[0] == '-'
                    && std::string_view("dnOsuCc").find(word[1]) != std::string_view::npos)
                    ++i;
                else if (!is_option(word))
                    variable = word;
            }
            set_from_input(variable);
        } else if (name == "printf" && words.size() > 2 && words[1].text == "-v") {
            set_from_input(words[2].text);
            if (words[2].unknown)
                set_unknown_names();
        } else if (name == "getopts" && words.size() > 2) {
            set_from_input(words[2].text);
        } else if ((name == "for" || name == "select") && words.size() > 1) {
            set_from_input(words[1].text);
        } else if (name == "let" || name == "unset") {
            for (size_t i = 1; i < words.size(); ++i) {
                std::string_view word = words[i].text;
                size_t at = 0;
                // Every name in an arithmetic text may be set by it.
                while (at < word.size()) {
                    if (is_name_start(word[at])) {
                        size_t end = at;
                        while (end < word.size() && is_name_char(word[end]))
                            ++end;
                        set_from_input(word.substr(at, end - at));
                        at = end;
                    } else {
                        ++at;
                    }
                }
                if (words[i].unknown)
                    set_unknown_names();
            }
        } else if (one_of(name, { "declare", "typeset", "local", "export", "readonly" })) {
            bool reference = false;
            for (size_t i = 1; i < words.size(); ++i) {
                auto const& word = words[i];
                auto equals = word.text.find('=');
                if (word.unknown && (equals == std::string::npos || word.unknown_at <= equals)) {
                    // The name itself is not known.
                    set_unknown_names();
                    continue;
                }
                if (is_option(word.text) && (word.text[0] == '-' || word.text[0] == '+')) {
                    // A name reference (-n) makes a name stand for another variable.
                    reference |= word.text.find('n') != std::string::npos && word.text[0] == '-';
                    continue;
                }
                std::string_view variable = std::string_view(word.text).substr(0, equals);
                if (variable.ends_with('+'))
                    variable.remove_suffix(1);
                if (!is_name(variable))
                    continue;
                if (equals == std::string::npos) {
                    if (reference)
                        set_from_input(variable);
                    continue;
                }
                if (reference) {
                    set_from_input(variable);
                } else {
                    Word as_assignment = word;
                    as_assignment.marks.replace(0, equals + 1, equals + 1, LITERAL);
                    assign(as_assignment, scope, depth);
                }
            }
        } else if (name == "alias") {
            for (size_t i = 1; i < words.size(); ++i) {
                auto equals = words[i].text.find('=');
                if (equals == std::string::npos || equals == 0)
                    continue;
                scope.aliases[words[i].text.substr(0, equals)]
                    = words[i].unknown ? std::nullopt : Bytes(words[i].text.substr(equals + 1));
            }
        } else if (name == "shopt" || name == "set") {
            if (std::any_of(words.begin(), words.end(), [](Word const& word) { return word.unknown; }))
                m_out.dot_globs = m_out.fold_case_globs = true;
        }
    }

    Bytes Reader::run(Simple& command, Bytes const& input_from_pipe, Scope& scope, int depth)
    {
        CommandForm form;
        if (command.overflow)
            form.unreadable = true;
        Bytes input = input_from_pipe;
        bool output_to_file = false;
        Redirect const* output_file = nullptr;
        for (auto& redirect : command.redirects) {
            bool const standard_input = redirect.descriptor <= 0;
            switch (redirect.kind) {
            case Redirect::Kind::Input:
                if (redirect.duplicates)
                    break;
                form.inputs.push_back(redirect.target.text);
                if (redirect.target.has_glob())
                    form.globs.push_back(redirect.target.glob_pattern());
                if (redirect.target.unknown)
                    form.unreadable = true;
                if (standard_input)
                    input = redirect.target.has_stream ? redirect.target.stream : std::nullopt;
                break;
            case Redirect::Kind::HereString:
                if (standard_input)
                    input = redirect.target.unknown ? std::nullopt : Bytes(redirect.target.text + "\n");
                break;
            case Redirect::Kind::HereDocument:
                if (standard_input)
                    input = redirect.body;
                break;
            case Redirect::Kind::Output:
                if (redirect.descriptor <= 1 && !redirect.duplicates) {
                    output_to_file = true;
                    output_file = &redirect;
                }
                break;
            }
        }

        auto& words = command.words;
        // A group or loop that closes here wrote what its commands wrote; a pipe after it
        // carries bytes the reader does not follow.
        bool const closes_group = starts_with_keyword(command, "}") || starts_with_keyword(command, "fi")
            || starts_with_keyword(command, "done") || starts_with_keyword(command, "esac")
            || (words.empty() && command.redirects.empty());
        if (words.empty() && command.redirects.empty())
            return std::nullopt;
        size_t assignments = 0;
        while (assignments < words.size() && assignment_name(words[assignments]))
            ++assignments;
        if (assignments == words.size()) {
            for (auto const& word : words)
                assign(word, scope, depth);
            if (output_file)
                write_file(output_file->target, std::string(), output_file->appends);
            if (!form.inputs.empty() || form.unreadable)
                add(std::move(form));
            return std::string();
        }
        // Assignments in front of a command only reach its environment; those a program
        // runs as a command are read.
        for (size_t i = 0; i < assignments; ++i) {
            auto name = *assignment_name(words[i]);
            if (name == "GLOBIGNORE")
                m_out.dot_globs = true;
            if (holds_command(name)) {
                auto value = known_word(words[i].text.substr(words[i].text.find('=') + 1));
                value.unknown = words[i].unknown;
                read_command_text(value, nullptr, scope, depth, form);
            }
        }
        words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(assignments));
        auto written = run_words(std::move(words), std::move(form), input, scope, depth);
        if (output_file)
            write_file(output_file->target, written, output_file->appends);
        if (output_to_file)
            return std::string();
        return closes_group ? std::nullopt : written;
    }

    Bytes Reader::run_words(std::vector<Word> words, CommandForm form, Bytes const& input, Scope& scope, int depth)
    {
        // Commands that run commands (find -exec, xargs) nest no deeper than scripts do.
        if (depth > MAX_NESTING) {
            form.unreadable = true;
            add(std::move(form));
            return std::nullopt;
        }
        // An alias the line defined.
        if (!words.empty() && !words.front().unknown && !words.front().quoted) {
            if (auto const* alias = find_alias(scope, words.front().text)) {
                if (!*alias) {
                    form.unreadable = true;
                } else if ((*alias)->find_first_of(";&|\n`$(") != std::string::npos) {
                    read_in_scope(**alias, depth + 1, scope);
                    form.unreadable = true;
                } else {
                    Scope plain;
                    Scanner split(**alias, *this, plain, depth + 1);
                    std::vector<Word> replaced;
                    while (auto part = split.next())
                        replaced.insert(replaced.end(), part->words.begin(), part->words.end());
                    words.erase(words.begin());
                    words.insert(words.begin(), replaced.begin(), replaced.end());
                }
            }
        }

        // Wrappers, keywords and prefixes that run the command after them.
        constexpr int MAX_WRAPPERS = 64;
        int rounds = 0;
        for (; rounds < MAX_WRAPPERS && !words.empty(); ++rounds) {
            auto const& first = words.front();
            if (first.unknown || first.environment)
                break;
            if (one_of(first.text,
                    { "{", "}", "!", "if", "then", "else", "elif", "fi", "do", "done", "while", "until" })) {
                words.erase(words.begin());
                continue;
            }
            auto name = unicode::to_lower(base_name(first.text));
            if (name == "function") {
                words.erase(words.begin(),
                    words.begin() + std::min<std::ptrdiff_t>(2, static_cast<std::ptrdiff_t>(words.size())));
                continue;
            }
            if (name == "env") {
                words.erase(words.begin());
                // env -S "sudo id" runs the split string.
                std::vector<Word> split;
                for (size_t i = 0; i < words.size() && is_option(words[i].text); ++i) {
                    std::optional<std::string_view> text;
                    if ((words[i].text == "-S" || words[i].text == "--split-string") && i + 1 < words.size())
                        text = words[i + 1].text;
                    else if (words[i].text.starts_with("--split-string="))
                        text = std::string_view(words[i].text).substr(15);
                    else if (words[i].text.starts_with("-S") && words[i].text.size() > 2)
                        text = std::string_view(words[i].text).substr(2);
                    if (!text)
                        continue;
                    Scope plain;
                    Scanner scanner(*text, *this, plain, depth + 1);
                    while (auto part = scanner.next())
                        split.insert(split.end(), part->words.begin(), part->words.end());
                }
                drop_options(words, "uCS");
                while (!words.empty() && assignment_name(words.front()))
                    words.erase(words.begin());
                words.insert(words.begin(), split.begin(), split.end());
                continue;
            }
            if (name == "command" || name == "builtin") {
                // `command -v sudo` asks where sudo is; it runs nothing.
                if (words.size() > 1 && (words[1].text == "-v" || words[1].text == "-V"))
                    break;
                words.erase(words.begin());
                drop_options(words, "");
                continue;
            }
            if (one_of(name, { "exec", "nohup", "setsid", "busybox", "toybox", "coproc", "unbuffer", "unshare" })) {
                words.erase(words.begin());
                drop_options(words, "a");
                continue;
            }
            if (name == "time") {
                words.erase(words.begin());
                drop_options(words, "fo");
                continue;
            }
            if (one_of(name, { "nice", "stdbuf", "ionice" })) {
                words.erase(words.begin());
                drop_options(words, "nioecpP");
                continue;
            }
            if (one_of(name, { "strace", "ltrace" })) {
                words.erase(words.begin());
                drop_options(words, "oeEpPsSuaXbIn");
                continue;
            }
            if (name == "timeout" || name == "chrt" || name == "taskset" || name == "chroot") {
                // The duration, priority, CPU mask or folder comes before the command.
                words.erase(words.begin());
                drop_options(words, name == "timeout" ? "sk" : "");
                if (!words.empty())
                    words.erase(words.begin());
                continue;
            }
            break;
        }

        // More wrappers than that: what runs in the end is not followed.
        if (rounds == MAX_WRAPPERS)
            form.unreadable = true;
        if (words.empty()) {
            if (!form.inputs.empty() || form.unreadable)
                add(std::move(form));
            return std::string();
        }

        Word const& program = words.front();
        form.words.reserve(words.size());
        for (auto const& word : words) {
            form.words.push_back(word.text);
            if (word.unknown)
                form.unreadable = true;
        }
        if (program.environment)
            form.unreadable = true;
        if (program.has_glob()) {
            form.program_is_glob = true;
            form.unreadable = true;
        }
        for (auto const& word : words) {
            if (word.has_glob())
                form.globs.push_back(word.glob_pattern());
        }
        if (form.unreadable && (program.unknown || program.environment)) {
            add(std::move(form));
            return std::nullopt;
        }

        auto name = unicode::to_lower(base_name(program.text));
        form.program = program.text;
        form.words.front() = name;
        note_settings(name, words, scope, depth);
        Bytes output;

        if (auto written = written_file(program); written && program.text.find('/') != std::string::npos) {
            // A script the line wrote and now runs by its path.
            if (*written)
                output = read_script(**written, depth + 1, &scope);
            else
                form.unreadable = true;
        } else if (is_shell(name)) {
            output = read_shell(words, input, scope, depth, form);
        } else if (name == "eval") {
            std::string joined;
            bool unknown = false;
            for (size_t i = 1; i < words.size(); ++i) {
                joined.append(i > 1 ? " " : "").append(words[i].text);
                unknown |= words[i].unknown;
            }
            if (unknown) {
                form.unreadable = true;
                set_unknown_names();
            } else {
                output = read_in_scope(joined, depth + 1, scope);
            }
        } else if (name == "source" || name == ".") {
            if (words.size() > 1) {
                auto const& file = words[1];
                if (file.has_stream) {
                    read_command_text(known_word(file.stream.value_or("")), &scope, scope, depth, form);
                    form.unreadable |= !file.stream;
                } else if (one_of(file.text, { "/dev/stdin", "/dev/fd/0", "/proc/self/fd/0", "-" })) {
                    if (input)
                        output = read_in_scope(*input, depth + 1, scope);
                    else
                        form.unreadable = true;
                } else if (auto written = written_file(file)) {
                    if (*written)
                        output = read_in_scope(**written, depth + 1, scope);
                    else
                        form.unreadable = true;
                }
                // A script file may set any variable.
                set_unknown_names();
            }
        } else if (name == "trap") {
            if (words.size() > 2 && !one_of(words[1].text, { "-", "", "-p", "-l" }))
                read_command_text(words[1], &scope, scope, depth, form);
        } else if (name == "watch") {
            size_t i = 1;
            bool exec = false;
            for (; i < words.size() && is_option(words[i].text); ++i) {
                exec |= words[i].text == "-x" || words[i].text == "--exec";
                if (words[i].text == "-n" || words[i].text == "--interval")
                    ++i;
            }
            std::vector<Word> rest(words.begin() + static_cast<std::ptrdiff_t>(std::min(i, words.size())), words.end());
            if (exec) {
                run_words(std::move(rest), {}, std::string(), scope, depth + 1);
            } else {
                Word joined;
                for (auto const& word : rest) {
                    joined.text.append(joined.text.empty() ? "" : " ").append(word.text);
                    joined.unknown |= word.unknown;
                }
                read_command_text(joined, nullptr, scope, depth, form);
            }
        } else if (name == "script" || name == "su" || name == "runuser" || name == "flock") {
            // su -c, runuser -c, script -c and flock -c run their text in a shell;
            // runuser -u and flock then run the command after them.
            for (size_t i = 1; i < words.size(); ++i) {
                auto const& word = words[i].text;
                if ((word == "-c" || word == "--command" || word == "--session-command") && i + 1 < words.size()) {
                    read_command_text(words[i + 1], nullptr, scope, depth, form);
                    break;
                }
                if (word.starts_with("--command=")) {
                    Word text = words[i];
                    text.text = word.substr(10);
                    read_command_text(text, nullptr, scope, depth, form);
                    break;
                }
                if (name == "runuser" && word == "--" && i + 1 < words.size()) {
                    run_words(std::vector<Word>(words.begin() + static_cast<std::ptrdiff_t>(i + 1), words.end()), {},
                        input, scope, depth + 1);
                    break;
                }
            }
            if (name == "flock") {
                size_t i = 1;
                for (; i < words.size() && is_option(words[i].text); ++i) {
                    if (one_of(words[i].text, { "-w", "-E", "--timeout", "--conflict-exit-code" }))
                        ++i;
                }
                if (i + 1 < words.size() && !is_option(words[i + 1].text))
                    run_words(std::vector<Word>(words.begin() + static_cast<std::ptrdiff_t>(i + 1), words.end()), {},
                        input, scope, depth + 1);
            }
        } else if (is_interpreter(name)) {
            read_interpreter(name, words, input, form);
            for (size_t i = 1; i < words.size(); ++i) {
                if (auto written = written_file(words[i])) {
                    form.unreadable = true;
                    if (*written)
                        m_out.revealed.push_back(**written);
                }
            }
        } else if (name == "tee") {
            bool const appends = std::any_of(words.begin(), words.end(),
                [](Word const& word) { return word.text == "-a" || word.text == "--append"; });
            for (size_t i = 1; i < words.size(); ++i) {
                if (!is_option(words[i].text))
                    write_file(words[i], input, appends);
            }
        } else if (is_awk(name)) {
            read_awk(words, form);
        } else if (name == "sed") {
            read_sed(words, form);
        } else if (name == "find") {
            read_find(words, scope, depth);
        } else if (name == "xargs") {
            read_xargs(words, input, scope, depth, form);
        } else if (name == "git") {
            // The form reads "git <subcommand> …": global options (-C, -c) between them
            // would hide the subcommand from the patterns.
            auto subcommand = read_git(words, scope, depth, form);
            form.words = { name };
            for (size_t i = subcommand; i < words.size(); ++i)
                form.words.push_back(words[i].text);
        } else if (name == "rm") {
            merge_rm_options(form.words);
        }

        if (!output)
            output = produced(name, words, input);
        bool const unreadable = form.unreadable;
        add(std::move(form));
        return unreadable ? std::nullopt : output;
    }

    // What the few commands whose output the reader can tell write: echo, printf, cat and
    // tee of their input, base64 -d, rev; none for any other.
    std::string_view file_key(std::string_view path)
    {
        while (path.starts_with("./"))
            path.remove_prefix(2);
        return path;
    }

    std::optional<Bytes> Reader::written_file(Word const& word) const
    {
        if (word.unknown)
            return std::nullopt;
        auto found = m_written.find(file_key(word.text));
        if (found == m_written.end())
            return std::nullopt;
        return found->second;
    }

    void Reader::write_file(Word const& target, Bytes const& content, bool appends)
    {
        if (target.unknown || m_written.size() >= MAX_FORMS)
            return;
        auto& file = m_written[std::string(file_key(target.text))];
        if (appends)
            append_bytes(file, content);
        else
            file = content;
    }

    Bytes Reader::produced(std::string_view name, std::vector<Word> const& words, Bytes const& input) const
    {
        if (std::any_of(words.begin(), words.end(), [](Word const& word) { return word.unknown; }))
            return std::nullopt;
        std::vector<std::string> arguments;
        for (size_t i = 1; i < words.size(); ++i)
            arguments.push_back(words[i].text);
        if (one_of(name,
                { "true", "false", ":", "cd", "export", "unset", "shopt", "alias", "set", "declare", "typeset", "local",
                    "readonly", "read", "mapfile", "readarray" }))
            return std::string();
        if (name == "echo")
            return shell_text::echo_output(arguments);
        if (name == "printf") {
            size_t at = 0;
            if (at < arguments.size() && arguments[at] == "-v")
                return std::string();
            if (at < arguments.size() && arguments[at] == "--")
                ++at;
            if (at >= arguments.size())
                return std::nullopt;
            return shell_text::printf_output(
                arguments[at], std::span<std::string const>(arguments).subspan(at + 1), MAX_VALUE);
        }
        if (name == "cat" || name == "tee") {
            if (name == "tee")
                return input;
            Bytes out = std::string();
            bool any_file = false;
            for (size_t i = 1; i < words.size(); ++i) {
                auto const& word = words[i];
                if (word.text == "-u" || word.text == "--")
                    continue;
                any_file = true;
                if (word.text == "-")
                    append_bytes(out, input);
                else if (word.has_stream)
                    append_bytes(out, word.stream);
                else if (auto written = written_file(word))
                    append_bytes(out, *written);
                else
                    return std::nullopt;
            }
            return any_file ? out : input;
        }
        if (name == "rev") {
            if (words.size() > 1 || !input)
                return std::nullopt;
            std::string out;
            size_t at = 0;
            while (at < input->size()) {
                size_t end = input->find('\n', at);
                bool const line_feed = end != std::string::npos;
                std::string line = input->substr(at, (line_feed ? end : input->size()) - at);
                std::reverse(line.begin(), line.end());
                out += line;
                if (line_feed)
                    out += '\n';
                at = line_feed ? end + 1 : input->size();
            }
            return out;
        }
        if (name == "base64" || name == "basenc") {
            bool decode = false;
            bool ignore_garbage = false;
            Bytes data = input;
            for (auto const& argument : arguments) {
                if (argument == "-d" || argument == "--decode" || argument == "-D")
                    decode = true;
                else if (argument == "-i" || argument == "--ignore-garbage")
                    ignore_garbage = true;
                else if (argument == "-di" || argument == "-id")
                    decode = ignore_garbage = true;
                else if (argument == "--base64" || argument.starts_with("-w") || argument.starts_with("--wrap"))
                    continue;
                else if (argument != "-")
                    data.reset();
            }
            if (!decode || !data)
                return std::nullopt;
            std::string compact;
            for (char c : *data) {
                bool const alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')
                    || c == '+' || c == '/' || c == '=';
                if (alphabet)
                    compact += c;
                else if (!ignore_garbage && !std::isspace(static_cast<unsigned char>(c)))
                    return std::nullopt;
            }
            return base64_decode(compact);
        }
        return std::nullopt;
    }

    Bytes Reader::read_shell(
        std::vector<Word> const& words, Bytes const& input, Scope& scope, int depth, CommandForm& form)
    {
        size_t i = 1;
        bool command_string = false;
        bool from_input = false;
        for (; i < words.size(); ++i) {
            auto const& option = words[i].text;
            if (option == "--" || option == "-") {
                from_input |= option == "-";
                ++i;
                break;
            }
            if (option.size() < 2 || (option[0] != '-' && option[0] != '+'))
                break;
            if (option.starts_with("--")) {
                if (option == "--rcfile" || option == "--init-file")
                    ++i;
                continue;
            }
            auto letters = std::string_view(option).substr(1);
            command_string |= letters.find('c') != std::string_view::npos;
            from_input |= letters.find('s') != std::string_view::npos;
            if ((letters.find('o') != std::string_view::npos || letters.find('O') != std::string_view::npos)
                && i + 1 < words.size())
                ++i;
        }
        if (command_string) {
            if (i >= words.size())
                return std::string();
            if (words[i].unknown) {
                form.unreadable = true;
                return std::nullopt;
            }
            return read_script(words[i].text, depth + 1, &scope);
        }
        Bytes script;
        if (i < words.size() && words[i].has_stream) {
            script = words[i].stream;
        } else if (from_input || i >= words.size()
            || one_of(words[i].text, { "/dev/stdin", "/dev/fd/0", "/proc/self/fd/0" })) {
            script = input;
        } else if (auto written = written_file(words[i])) {
            script = *written;
        } else {
            // A script file: what it holds is not the line's to judge.
            if (words[i].unknown)
                form.unreadable = true;
            return std::nullopt;
        }
        if (!script) {
            form.unreadable = true;
            return std::nullopt;
        }
        return read_script(*script, depth + 1, &scope);
    }

    void Reader::read_interpreter(
        std::string_view name, std::vector<Word> const& words, Bytes const& input, CommandForm& form)
    {
        bool inline_script = false;
        bool script_file = false;
        auto letters = [](std::string_view option, std::string_view wanted) {
            return option.size() > 1 && option[0] == '-' && option[1] != '-'
                && option.find_first_of(wanted, 1) != std::string_view::npos;
        };
        for (size_t i = 1; i < words.size() && !inline_script; ++i) {
            std::string lower = unicode::to_lower(words[i].text);
            if (!is_option(lower)) {
                if (name == "deno" && lower == "eval")
                    inline_script = true;
                else
                    script_file = lower != "-";
                break;
            }
            if (name.starts_with("python") || name.starts_with("pypy")) {
                if (lower == "-m")
                    return;
                inline_script = letters(lower, "c");
            } else if (name.starts_with("perl") || name.starts_with("ruby")) {
                inline_script = letters(lower, "eE");
            } else if (one_of(name, { "node", "nodejs", "bun" })) {
                inline_script
                    = one_of(lower, { "-e", "--eval", "-p", "--print", "-pe" }) || lower.starts_with("--eval=");
            } else if (name.starts_with("php")) {
                inline_script = one_of(lower, { "-r", "-b", "-e" });
            } else if (name == "pwsh" || name == "powershell") {
                inline_script = lower.starts_with("-c") || lower.starts_with("-e");
            } else if (name == "gdb") {
                inline_script = one_of(lower, { "-ex", "-iex", "-x", "--eval-command", "-batch" });
            } else {
                inline_script = one_of(lower, { "-e", "--expr" });
            }
        }
        if (inline_script) {
            form.unreadable = true;
            return;
        }
        // No script named: the interpreter runs what arrives on its input.
        if (!script_file && input != Bytes(std::string())) {
            form.unreadable = true;
            if (input)
                m_out.revealed.push_back(*input);
        }
    }

    void Reader::read_awk(std::vector<Word> const& words, CommandForm& form)
    {
        std::optional<size_t> program;
        for (size_t i = 1; i < words.size(); ++i) {
            auto const& word = words[i].text;
            if (word == "--") {
                if (i + 1 < words.size())
                    program = i + 1;
                break;
            }
            if (word == "-f" || word == "--file" || word.starts_with("--file="))
                return;
            if (word == "-e" || word == "--source") {
                if (i + 1 < words.size())
                    program = i + 1;
                break;
            }
            if (one_of(word, { "-F", "-v", "-i", "-l", "--assign", "--field-separator", "--include", "--load" })) {
                ++i;
                continue;
            }
            if (is_option(word))
                continue;
            program = i;
            break;
        }
        if (!program)
            return;
        auto const& text = words[*program];
        if (text.unknown) {
            form.unreadable = true;
            return;
        }
        // A program that runs commands: system(), a pipe to or from a command, getline
        // from a command.
        std::string_view code = text.text;
        bool runs = code.find("system") != std::string_view::npos || code.find("getline") != std::string_view::npos;
        for (size_t i = 0; i < code.size() && !runs; ++i) {
            if (code[i] == '|') {
                if (i + 1 < code.size() && code[i + 1] == '|')
                    ++i;
                else
                    runs = true;
            }
        }
        if (runs)
            form.unreadable = true;
    }

    // Whether a sed script runs a command (the e command, the e flag of s), adding the
    // files its r and R commands read to `inputs`.
    bool sed_script_runs_commands(std::string_view script, std::vector<std::string>& inputs)
    {
        size_t i = 0;
        size_t const n = script.size();
        auto skip_blanks = [&] {
            while (i < n && (script[i] == ' ' || script[i] == '\t'))
                ++i;
        };
        auto rest_of_line = [&] {
            size_t end = script.find('\n', i);
            if (end == std::string_view::npos)
                end = n;
            auto text = script.substr(i, end - i);
            i = end;
            return text;
        };
        auto skip_delimited = [&](char delimiter) {
            while (i < n && script[i] != delimiter) {
                if (script[i] == '\\')
                    ++i;
                ++i;
            }
            ++i;
        };
        auto skip_address = [&] {
            for (int part = 0; part < 2; ++part) {
                skip_blanks();
                if (i < n && (script[i] == '/' || script[i] == '\\')) {
                    char delimiter = script[i] == '\\' && i + 1 < n ? script[i + 1] : '/';
                    i += script[i] == '\\' ? 2 : 1;
                    skip_delimited(delimiter);
                    while (i < n && (script[i] == 'I' || script[i] == 'M'))
                        ++i;
                } else {
                    while (i < n
                        && (std::isdigit(static_cast<unsigned char>(script[i])) || script[i] == '$' || script[i] == '~'
                            || script[i] == '+'))
                        ++i;
                }
                skip_blanks();
                if (i < n && script[i] == ',' && part == 0) {
                    ++i;
                    continue;
                }
                break;
            }
            skip_blanks();
            while (i < n && script[i] == '!') {
                ++i;
                skip_blanks();
            }
        };
        while (i < n) {
            while (i < n && (std::isspace(static_cast<unsigned char>(script[i])) || script[i] == ';'))
                ++i;
            if (i >= n)
                break;
            if (script[i] == '#') {
                rest_of_line();
                continue;
            }
            skip_address();
            if (i >= n)
                break;
            char command = script[i++];
            switch (command) {
            case 'e':
                return true;
            case 's': {
                if (i >= n)
                    return false;
                char delimiter = script[i++];
                skip_delimited(delimiter);
                skip_delimited(delimiter);
                while (i < n && script[i] != ';' && script[i] != '\n' && script[i] != '}') {
                    if (script[i] == 'e')
                        return true;
                    if (script[i] == 'w') {
                        rest_of_line();
                        break;
                    }
                    ++i;
                }
                break;
            }
            case 'y': {
                if (i >= n)
                    return false;
                char delimiter = script[i++];
                skip_delimited(delimiter);
                skip_delimited(delimiter);
                break;
            }
            case 'r':
            case 'R': {
                skip_blanks();
                auto file = rest_of_line();
                if (!file.empty())
                    inputs.emplace_back(file);
                break;
            }
            case 'a':
            case 'i':
            case 'c':
            case 'w':
            case 'W':
            case ':':
                rest_of_line();
                break;
            case 'b':
            case 't':
            case 'T':
                while (i < n && script[i] != ';' && script[i] != '\n' && script[i] != '}')
                    ++i;
                break;
            default:
                break;
            }
        }
        return false;
    }

    void Reader::read_sed(std::vector<Word> const& words, CommandForm& form)
    {
        struct Script {
            std::string_view text;
            bool unknown;
        };
        std::vector<Script> scripts;
        bool from_file = false;
        size_t i = 1;
        for (; i < words.size(); ++i) {
            std::string_view word = words[i].text;
            if (word == "--") {
                ++i;
                break;
            }
            if (!is_option(word))
                break;
            if ((word == "-e" || word == "--expression") && i + 1 < words.size()) {
                ++i;
                scripts.push_back({ words[i].text, words[i].unknown });
            } else if (word.starts_with("--expression=")) {
                scripts.push_back({ word.substr(13), words[i].unknown });
            } else if (word.starts_with("-e")) {
                scripts.push_back({ word.substr(2), words[i].unknown });
            } else if (word == "-f" || word == "--file") {
                from_file = true;
                ++i;
            } else if (word.starts_with("--file=") || word.starts_with("-f")) {
                from_file = true;
            } else if (word == "-l" || word == "--line-length") {
                ++i;
            }
        }
        if (scripts.empty() && !from_file && i < words.size())
            scripts.push_back({ words[i].text, words[i].unknown });
        for (auto const& script : scripts) {
            if (script.unknown || sed_script_runs_commands(script.text, form.inputs))
                form.unreadable = true;
        }
    }

    // `find … -delete` reads as `rm -rf` of the paths find starts from; each
    // `-exec`/`-execdir`/`-ok`/`-okdir` command reads as a command of its own, and a
    // deletion it runs as `rm -rf` of those paths.
    void Reader::read_find(std::vector<Word> const& words, Scope& scope, int depth)
    {
        std::vector<std::string> paths;
        size_t i = 1;
        for (; i < words.size() && !is_option(words[i].text) && words[i].text != "(" && words[i].text != "!"; ++i)
            paths.push_back(words[i].text);
        if (paths.empty())
            paths.emplace_back(".");
        for (; i < words.size(); ++i) {
            if (words[i].text == "-delete") {
                CommandForm removal;
                removal.words = { "rm", "-rf" };
                removal.words.insert(removal.words.end(), paths.begin(), paths.end());
                add(std::move(removal));
            } else if (one_of(words[i].text, { "-exec", "-execdir", "-ok", "-okdir" })) {
                std::vector<Word> executed;
                for (++i; i < words.size() && words[i].text != ";" && words[i].text != "+"; ++i)
                    executed.push_back(words[i]);
                if (executed.empty())
                    continue;
                auto outer = std::exchange(m_find_paths, paths);
                run_words(std::move(executed), {}, std::string(), scope, depth + 1);
                m_find_paths = std::move(outer);
            }
        }
    }

    void Reader::read_xargs(
        std::vector<Word> const& words, Bytes const& input, Scope& scope, int depth, CommandForm& form)
    {
        std::optional<std::string> replace;
        Bytes items_text = input;
        char delimiter = '\0';
        bool split_on_delimiter = false;
        size_t i = 1;
        for (; i < words.size(); ++i) {
            auto const& word = words[i].text;
            if (word == "--") {
                ++i;
                break;
            }
            if (!is_option(word))
                break;
            if (word == "-I" && i + 1 < words.size()) {
                replace = words[++i].text;
            } else if (word.starts_with("-i") || word.starts_with("--replace")) {
                auto equals = word.find('=');
                replace = word.starts_with("-i") && word.size() > 2 ? word.substr(2)
                    : equals != std::string::npos                   ? word.substr(equals + 1)
                                                                    : std::string("{}");
            } else if (word == "-0" || word == "--null") {
                split_on_delimiter = true;
                delimiter = '\0';
            } else if (word == "-d" && i + 1 < words.size()) {
                auto const& value = words[++i].text;
                split_on_delimiter = true;
                delimiter = value.empty() ? '\n' : value == "\\n" ? '\n' : value[0];
            } else if (word == "-a" || word == "--arg-file") {
                items_text.reset();
                if (i + 1 < words.size())
                    form.inputs.push_back(words[++i].text);
            } else if (word.starts_with("--arg-file=")) {
                items_text.reset();
                form.inputs.push_back(word.substr(11));
            } else if (word.size() == 2 && std::string_view("nLPsEle").find(word[1]) != std::string_view::npos) {
                ++i;
            }
        }
        std::vector<Word> command(words.begin() + static_cast<std::ptrdiff_t>(std::min(i, words.size())), words.end());
        if (command.empty())
            command.push_back(known_word("echo"));

        std::optional<std::vector<std::string>> items;
        if (items_text) {
            items.emplace();
            std::string current;
            bool in_item = false;
            for (char c : *items_text) {
                bool const separator = split_on_delimiter
                    ? c == delimiter
                    : (replace ? c == '\n' : std::isspace(static_cast<unsigned char>(c)) != 0);
                if (separator) {
                    if (in_item || split_on_delimiter)
                        items->push_back(std::exchange(current, {}));
                    in_item = false;
                } else if (!split_on_delimiter && !replace && (c == '\'' || c == '"' || c == '\\')) {
                    // Quotes and backslashes change how xargs splits; not followed here.
                    items.reset();
                    break;
                } else {
                    current += c;
                    in_item = true;
                }
            }
            if (items && in_item)
                items->push_back(current);
        }

        if (!replace) {
            if (items) {
                for (auto& item : *items)
                    command.push_back(known_word(std::move(item)));
            } else {
                Word unknown;
                unknown.unknown = true;
                command.push_back(std::move(unknown));
            }
            run_words(std::move(command), {}, std::string(), scope, depth + 1);
            return;
        }
        if (!items || items->size() > MAX_XARGS_RUNS) {
            for (auto& word : command) {
                if (word.text.find(*replace) != std::string::npos)
                    word.unknown = true;
            }
            run_words(std::move(command), {}, std::string(), scope, depth + 1);
            return;
        }
        for (auto const& item : *items) {
            auto one = command;
            for (auto& word : one) {
                size_t at = 0;
                while (!replace->empty() && (at = word.text.find(*replace, at)) != std::string::npos) {
                    word.text.replace(at, replace->size(), item);
                    word.marks.replace(at, replace->size(), item.size(), QUOTED);
                    at += item.size();
                }
            }
            run_words(std::move(one), {}, std::string(), scope, depth + 1);
        }
    }

    // git -c options whose value runs as a command, and aliases given on the command
    // line, which stand for the subcommand they name.
    size_t Reader::read_git(std::vector<Word>& words, Scope& scope, int depth, CommandForm& form)
    {
        std::map<std::string, Word, std::less<>> aliases;
        size_t i = 1;
        for (; i < words.size() && is_option(words[i].text); ++i) {
            auto const& option = words[i].text;
            if (one_of(option, { "-C", "--git-dir", "--work-tree", "--namespace", "--exec-path", "--config-env" })) {
                ++i;
                continue;
            }
            if (option != "-c" || i + 1 >= words.size())
                continue;
            auto const& setting = words[++i];
            auto equals = setting.text.find('=');
            if (equals == std::string::npos)
                continue;
            auto key = unicode::to_lower(setting.text.substr(0, equals));
            Word value = setting;
            value.text = setting.text.substr(equals + 1);
            if (key.starts_with("alias.") && !value.text.starts_with("!")) {
                aliases[key.substr(6)] = value;
                continue;
            }
            static constexpr std::string_view COMMAND_KEYS[]
                = { "pager", "editor", "sshcommand", "fsmonitor", "askpass", "external", ".textconv", ".clean",
                      ".smudge", ".process", ".cmd", ".command", ".program", "helper" };
            bool const command_value = value.text.starts_with("!")
                || std::any_of(std::begin(COMMAND_KEYS), std::end(COMMAND_KEYS),
                    [&](std::string_view suffix) { return std::string_view(key).ends_with(suffix); });
            if (!command_value)
                continue;
            if (value.text.starts_with("!"))
                value.text.erase(0, 1);
            read_command_text(value, nullptr, scope, depth, form);
        }
        if (i < words.size()) {
            if (auto alias = aliases.find(words[i].text); alias != aliases.end()) {
                if (alias->second.unknown) {
                    form.unreadable = true;
                    return i;
                }
                Scope plain;
                Scanner split(alias->second.text, *this, plain, depth + 1);
                std::vector<Word> replaced;
                while (auto part = split.next())
                    replaced.insert(replaced.end(), part->words.begin(), part->words.end());
                words.erase(words.begin() + static_cast<std::ptrdiff_t>(i));
                words.insert(words.begin() + static_cast<std::ptrdiff_t>(i), replaced.begin(), replaced.end());
            }
        }
        return std::min(i, words.size());
    }

} // namespace

CommandReading read_command_line(std::string_view command)
{
    CommandReading reading;
    Reader reader(reading, Reader::Mode::Reading);
    reader.read_script(command, 0, nullptr);
    return reading;
}

std::vector<CommandForm> command_forms(std::string_view command) { return read_command_line(command).forms; }

std::string command_form_lines(std::vector<CommandForm> const& forms)
{
    std::string lines;
    for (auto const& form : forms) {
        for (size_t i = 0; i < form.words.size(); ++i) {
            if (i > 0)
                lines += ' ';
            for (char c : form.words[i])
                lines += ends_command(c) ? ' ' : c;
        }
        lines += '\n';
    }
    return lines;
}

std::string command_form_lines(std::string_view command) { return command_form_lines(command_forms(command)); }

bool names_env_file(std::string_view word)
{
    auto name = unicode::to_lower(base_name(word));
    return name == ".env" || name.starts_with(".env.");
}

bool only_names_files(CommandForm const& form)
{
    return !form.words.empty()
        && one_of(form.words.front(),
            { "echo", "printf", "ls", "touch", "rm", "mkdir", "test", "[", "[[", "cd", "for", "select" });
}

std::vector<std::string> file_candidates(CommandForm const& form)
{
    std::vector<std::string> candidates(form.inputs.begin(), form.inputs.end());
    if (only_names_files(form))
        return candidates;
    for (size_t i = 1; i < form.words.size(); ++i) {
        std::string const& word = form.words[i];
        candidates.push_back(word);
        if (auto equals = word.find('='); equals != std::string::npos)
            candidates.push_back(word.substr(equals + 1));
        // curl -d @file, -F name=@file
        if (auto at = word.find('@'); at != std::string::npos && (at == 0 || word[at - 1] == '='))
            candidates.push_back(word.substr(at + 1));
        if (auto colon = word.rfind(':'); colon != std::string::npos)
            candidates.push_back(word.substr(colon + 1));
        if (word.size() > 2 && word[0] == '-' && word[1] != '-')
            candidates.push_back(word.substr(2));
    }
    return candidates;
}

bool reads_env_file_by_name(std::string_view command)
{
    for (auto const& form : command_forms(command)) {
        for (auto const& candidate : file_candidates(form)) {
            if (names_env_file(candidate))
                return true;
        }
    }
    return false;
}

} // namespace zephrin::agent
