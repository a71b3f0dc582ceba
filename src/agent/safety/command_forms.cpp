/*
 * Reads a shell command line without running it and lists the commands it would run as CommandForm
 * entries. read_in_scope takes commands one by one from a Scanner, run settles redirects and
 * assignments, and run_words removes aliases and wrappers, notes settings and lets run_program
 * follow nested commands, which are read one level deeper. Text that can't be known travels as an
 * empty Bytes, and what can't be followed marks the form or the whole reading unreadable.
 * Variables, aliases and loop values live in the ShellVariables scope. The functions at the end
 * search the finished forms.
 */
#include "agent/safety/command_forms.h"

#include "agent/safety/command_reader.h"
#include "agent/safety/program_facts.h"
#include "base/text/ascii.h"
#include "base/text/base64.h"
#include "base/text/unicode.h"

namespace zephrin::agent {

namespace command_reading {

    namespace {

        // Variables the system sets in every shell the tools start, to values the model does
        // not choose; a command may use them as written. Any other variable the line does not
        // set may be empty or anything else, so its value is unknown.
        bool is_system_variable(std::string_view name)
        {
            static constexpr std::string_view NAMES[] = { "IFS", "HOME", "PATH", "PWD", "OLDPWD", "USER", "LOGNAME",
                "SHELL", "TMPDIR", "TMP", "TEMP", "LANG", "LANGUAGE", "TERM", "COLORTERM", "HOSTNAME", "HOSTTYPE",
                "OSTYPE", "MACHTYPE", "UID", "EUID", "PPID", "SHLVL", "RANDOM", "SRANDOM", "SECONDS", "LINENO",
                "BASHPID", "BASH", "BASH_VERSION", "EPOCHSECONDS", "EPOCHREALTIME", "COLUMNS", "LINES", "CI",
                "CARGO_HOME", "RUSTUP_HOME", "GOROOT", "GOPATH", "JAVA_HOME", "GRADLE_HOME", "MAVEN_HOME", "M2_HOME",
                "NVM_DIR", "NVM_BIN", "NODE_PATH", "PNPM_HOME", "BUN_INSTALL", "VIRTUAL_ENV", "CONDA_PREFIX",
                "SDKMAN_DIR", "DOTNET_ROOT", "ANDROID_HOME", "ANDROID_SDK_ROOT", "CMAKE_PREFIX_PATH", "PKG_CONFIG_PATH",
                "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR" };
            return std::find(std::begin(NAMES), std::end(NAMES), name) != std::end(NAMES) || name.starts_with("LC_");
        }

    } // namespace

    // A variable's value where it is used. `previous` asks for the value a variable had
    // before the setting that is being read (PATH=$PATH:/x).
    Lookup look_up(ShellVariables const& scope, std::string_view name, bool previous)
    {
        // Goes from the shell to its parents. Loop values come first at each step: the loop's
        // header has also noted its variable as set to something unknown, and that entry would
        // hide the value of the current pass.
        for (ShellVariables const* at = &scope; at; at = at->parent) {
            for (ShellVariables const* level = at; level; level = level->forked_from) {
                if (auto pinned = level->loop_values.find(name); pinned != level->loop_values.end())
                    return { Lookup::Kind::Known, pinned->second.first, pinned->second.second };
            }
            // With any_name set, neither this shell's own values nor those of its parents are
            // relied on.
            if (at->settings->any_name)
                return { Lookup::Kind::Unknown, {} };
            auto count = at->settings->counts.find(name);
            if (count == at->settings->counts.end())
                continue;
            Bytes const* value = nullptr;
            // The nearest level wins, so a value set in a fork hides the one of the shell it was
            // forked from.
            for (ShellVariables const* level = at; level && !value; level = level->forked_from) {
                if (auto found = level->values.find(name); found != level->values.end())
                    value = &found->second;
            }
            // The only setting of the variable, not made yet: before it, the variable
            // holds what the shell that started this one gave it.
            if (previous && count->second == 1 && !value)
                continue;
            // A value is known only when the variable has exactly one setting and its text was
            // read. With `X=a; X=b; echo $X` the count is 2, so X is unknown and not "b".
            if (count->second != 1 || !value || !*value)
                return { Lookup::Kind::Unknown, {} };
            return { Lookup::Kind::Known, **value };
        }
        // Reached when no shell in the chain sets the name. Environment tells the caller that the
        // variable is there although its text can't be given.
        if (is_system_variable(name))
            return { Lookup::Kind::Environment, {} };
        return { Lookup::Kind::Unknown, {} };
    }

    // An alias the shell or the shell it forks from defined: its text, none when it is
    // not known; no entry when there is no such alias.
    Bytes const* find_alias(ShellVariables const& scope, std::string_view name)
    {
        for (ShellVariables const* level = &scope; level; level = level->forked_from) {
            if (auto found = level->aliases.find(name); found != level->aliases.end())
                return &found->second;
        }
        return nullptr;
    }

    Bytes Reader::read_in_scope(std::string_view text, int depth, ShellVariables& scope)
    {
        // A text at depth MAX_NESTING is still read; one level deeper gives up and marks the whole
        // reading, not just one form.
        if (depth > MAX_NESTING) {
            m_out.unreadable = true;
            return std::nullopt;
        }
        Scanner scanner(text, *this, scope, depth);
        // Starts as known and empty and gathers what the commands write, except those whose output
        // goes into a pipe.
        Bytes output = std::string();
        Bytes piped;
        bool pipe_open = false;
        while (auto command = scanner.next()) {
            // Two limits bound the work: one on the forms listed and one, four times as high, on
            // the simple commands read. The second also counts commands that leave no form, such
            // as plain assignments, and goes on counting through nested texts.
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
            // In `echo id | sh` the output of the first command is kept in `piped` and becomes the
            // input of the second on the next pass.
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
    bool Reader::read_for_loop(
        Scanner& scanner, Simple& header, std::string_view text, ShellVariables& scope, int depth)
    {
        constexpr size_t MAX_LOOP_VALUES = 16;
        // The name and the values are copied before the header is run, because run moves the words
        // out of it.
        std::string const name = header.words[1].text;
        std::optional<std::vector<Word>> values;
        if (header.words.size() > 2 && header.words[2].text == "in") {
            values.emplace(header.words.begin() + 3, header.words.end());
            // A list of 17 values or one unknown word falls back to the single pass. An empty list
            // after "in" stays a known list of no values, so the body is not read at all, as the
            // shell would skip it.
            if (values->size() > MAX_LOOP_VALUES
                || std::any_of(values->begin(), values->end(), [](Word const& word) { return word.unknown; }))
                values.reset();
        }
        // Lists the header as a form and, through note_settings, makes the loop's variable
        // unknown, which the single pass below relies on.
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
            // `level` finds the "done" of this loop and not of an inner one. In `for a in x; do
            // for b in y; do id; done; done` it goes 1, 2, 1, 0, and the body ends at the second
            // "done".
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
            // The body is scanned anew from its text for each value, so that its variables are
            // looked up with the current entry in loop_values. `for f in a b; do rm $f; done` thus
            // lists rm a and rm b.
            auto const span = text.substr(body_begin, body_end - body_begin);
            ++m_loop_depth;
            for (auto const& value : *values) {
                // Marks go one to a character. A value without a glob is marked QUOTED throughout,
                // so that none of its characters is taken as special where the variable is used.
                std::string marks = value.has_glob() ? value.marks : std::string(value.text.size(), QUOTED);
                scope.loop_values[name] = { value.text, std::move(marks) };
                read_in_scope(span, depth, scope);
            }
            --m_loop_depth;
            // From here the variable is unknown again, as the header left it.
            scope.loop_values.erase(name);
            return piped;
        }
        // The single pass: the commands already scanned are run once in order, with the pipes
        // between them followed. A loop without a closing "done", one with a here-document and one
        // nested too deeply also end up here.
        Bytes pipe;
        bool pipe_open = false;
        for (auto& command : body) {
            auto written = run(command, pipe_open ? pipe : Bytes(std::string()), scope, depth);
            pipe_open = command.piped;
            pipe = std::move(written);
        }
        return piped;
    }

    // Puts one finished form into the list. Inside a find the form first takes over the paths that
    // find walks, so its reader can tell which files the command may reach.
    void Reader::add(CommandForm form)
    {
        if (m_find_paths) {
            form.find_paths = *m_find_paths;
            form.find_follows_links = m_find_follows_links;
        }
        // For `find a b -exec rm {} +` the form becomes "rm -rf a b".
        if (m_find_paths && !form.words.empty() && is_deletion(form.words.front())) {
            // A deletion find runs on every path it meets is a recursive one.
            form.words = { "rm", "-rf" };
            form.words.insert(form.words.end(), m_find_paths->begin(), m_find_paths->end());
        }
        for (auto const& word : form.words) {
            // The option names are ASCII.
            auto lower = ascii::to_lower(word);
            // The name is enough in whichever word it stands, so the flag does not depend on the
            // program: it may be an argument of shopt or an option value given to a new shell.
            if (lower.contains("dotglob") || lower.contains("globignore"))
                m_out.dot_globs = true;
            if (lower.contains("nocaseglob"))
                m_out.fold_case_globs = true;
        }
        if (form.unreadable)
            m_out.unreadable = true;
        // A form beyond the limit is dropped, and the mark on the reading tells that the list is
        // not complete.
        if (m_out.forms.size() >= MAX_FORMS) {
            m_out.unreadable = true;
            return;
        }
        m_out.forms.push_back(std::move(form));
    }

    // Reads a word that is itself command text, such as the argument of -c or of trap. With
    // `same_shell` its settings land in that scope; without it the text is read as a script of its
    // own that is given `scope`. A word that is unknown or has a stream marks only `form`, and
    // nothing of it is read.
    void Reader::read_command_text(
        Word const& word, ShellVariables* same_shell, ShellVariables& scope, int depth, CommandForm& form)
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

    void Reader::assign(Word const& word, ShellVariables& scope, int depth)
    {
        auto name = assignment_name(word);
        if (!name)
            return;
        std::string const key(*name);
        // Stays empty when part of the word is unknown, so the variable is stored as set but
        // without a value.
        Bytes value;
        if (!word.unknown)
            value = word.text.substr(word.text.find('=') + 1);
        // NAME+=x and NAME[i]=x change a value the reader does not follow.
        bool const partial = word.text[key.size()] != '=';
        // The value of such a variable is run as a command by some program, so it is read like a
        // script. A missing value is read as empty text and then marks the reading.
        if (holds_command(key)) {
            CommandForm ignored;
            read_command_text(known_word(value.value_or("")), nullptr, scope, depth, ignored);
            if (!value || ignored.unreadable)
                m_out.unreadable = true;
        }
        set_variable(scope, key, partial ? std::nullopt : value, partial);
    }

    // Commands that set variables from their input or arguments.
    void Reader::note_settings(std::string_view name, std::vector<Word> const& words, ShellVariables& scope, int depth)
    {
        if (one_of(name, { "export", "unset", "declare", "typeset", "local", "readonly" })) {
            for (size_t i = 1; i < words.size(); ++i) {
                auto const& word = words[i].text;
                // Cut at the first "+", "=" or "[", so "NAME", "NAME=x", "NAME+=x" and "NAME[0]=x"
                // are all tested as NAME.
                if (carries_git_settings(std::string_view(word).substr(0, word.find_first_of("+=["))))
                    m_out.unreadable = true;
            }
        }
        // Notes the variable as set to something unknown; a text that is not a valid name is
        // passed over.
        auto set_from_input = [&](std::string_view variable) {
            if (is_name(variable))
                set_variable(scope, variable, std::nullopt, true);
        };
        if (name == "read") {
            for (size_t i = 1; i < words.size(); ++i) {
                auto const& word = words[i].text;
                // These options take the next word as their value, which must not be mistaken for
                // a variable: in `read -p prompt x` only x is set. The value of -a is different,
                // since it names the array to fill.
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
            // Without names, read fills REPLY. It is noted in both cases, which at most makes a
            // known REPLY unknown.
            set_from_input("REPLY");
        } else if (name == "mapfile" || name == "readarray") {
            // The array used when no name is given; otherwise the last word that is neither an
            // option nor an option's value is taken.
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
            // For unset a name is noted as unknown rather than removed. `let a=b+1` makes both a
            // and b unknown, though only a is set.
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
                // `unknown_at` is where the unknown part begins. In `declare A=$x` the "=" is at 1
                // and the unknown part at 2, so only the value is unknown and assign deals with
                // it.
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
                // The text before "=" in `declare A+=x` is "A+".
                if (variable.ends_with('+'))
                    variable.remove_suffix(1);
                if (!is_name(variable))
                    continue;
                // A declaration without "=" leaves the value as it was, so `export A` changes
                // nothing here. With -n the name may stand for something else from now on.
                if (equals == std::string::npos) {
                    if (reference)
                        set_from_input(variable);
                    continue;
                }
                if (reference) {
                    set_from_input(variable);
                } else {
                    Word as_assignment = word;
                    // `export "A=1"` sets A although the word is quoted. Marking the name and the
                    // "=" as LITERAL lets assign treat it like an unquoted assignment.
                    as_assignment.marks.replace(0, equals + 1, equals + 1, LITERAL);
                    assign(as_assignment, scope, depth);
                }
            }
        } else if (name == "alias") {
            for (size_t i = 1; i < words.size(); ++i) {
                auto equals = words[i].text.find('=');
                // Without a name and a "=" the word defines no alias; it only asks to show one.
                if (equals == std::string::npos || equals == 0)
                    continue;
                scope.aliases[words[i].text.substr(0, equals)]
                    = words[i].unknown ? std::nullopt : Bytes(words[i].text.substr(equals + 1));
            }
        } else if (name == "shopt" || name == "set") {
            // An unknown word may switch on either option, so both are assumed. Known words are
            // searched in add.
            if (std::any_of(words.begin(), words.end(), [](Word const& word) { return word.unknown; }))
                m_out.dot_globs = m_out.fold_case_globs = true;
        }
    }

    // Follows one simple command: first its redirects, then the assignments in front, then the
    // words. The result is what goes on to a pipe or to the output: empty text when a file takes
    // it, none when it is not known. The words are moved out, so the command must not be run
    // twice.
    Bytes Reader::run(Simple& command, Bytes const& input_from_pipe, ShellVariables& scope, int depth)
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
                // The contents of a plain file are not known here, so the input becomes none; a
                // target with a stream brings its bytes along.
                if (standard_input)
                    input = redirect.target.has_stream ? redirect.target.stream : std::nullopt;
                break;
            case Redirect::Kind::HereString:
                // The shell adds a newline to a here-string, and so does this.
                if (standard_input)
                    input = redirect.target.unknown ? std::nullopt : Bytes(redirect.target.text + "\n");
                break;
            case Redirect::Kind::HereDocument:
                if (standard_input)
                    input = redirect.body;
                break;
            case Redirect::Kind::Output:
                // A redirect such as `2>log` or `2>&1` leaves the standard output alone. With `>a
                // >b` the later one replaces the earlier, as the shell writes to b.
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
        // Assignments with no command behind them change the shell itself. A line that is only
        // `>file` comes here too, with 0 of 0 words, and writes an empty file.
        if (assignments == words.size()) {
            for (auto const& word : words)
                assign(word, scope, depth);
            if (output_file)
                write_file(output_file->target, std::string(), output_file->appends);
            // A form without words is still listed when a file is read or something could not be
            // followed, so that this is not lost.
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
            if (carries_git_settings(name))
                form.unreadable = true;
            if (holds_command(name)) {
                // known_word makes a word that counts as known, so the flag of the original must
                // be put back before the text is read.
                auto value = known_word(words[i].text.substr(words[i].text.find('=') + 1));
                value.unknown = words[i].unknown;
                read_command_text(value, nullptr, scope, depth, form);
            }
        }
        words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(assignments));
        auto written = run_words(std::move(words), std::move(form), input, scope, depth);
        // Remembers what the file now holds, so that a later command of the line that runs it, as
        // in `echo id >x; sh x`, can be followed.
        if (output_file)
            write_file(output_file->target, written, output_file->appends);
        if (output_to_file)
            return std::string();
        return closes_group ? std::nullopt : written;
    }

    // Turns one command's words into a form and follows what the command runs. Aliases go first,
    // because an alias may expand to a wrapper, and wrappers next, so that the first word left is
    // the real program. The form is added last, so the forms of nested commands stand before the
    // form of the command that runs them.
    Bytes Reader::run_words(
        std::vector<Word> words, CommandForm form, Bytes const& input, ShellVariables& scope, int depth)
    {
        // Commands that run commands (find -exec, xargs) nest no deeper than scripts do.
        if (depth > MAX_NESTING) {
            form.unreadable = true;
            add(std::move(form));
            return std::nullopt;
        }
        expand_alias(words, form, scope, depth);
        // More wrappers than the reader follows: what runs in the end is not followed.
        if (!strip_wrappers(words, depth))
            form.unreadable = true;
        // Nothing is left of a command such as a lone "do" or "{".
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
        // A name taken from the environment, as in `$SHELL -c id`, exists, but its text is not
        // known to the reader.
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
        // Without a program name there are no facts to look up, so the form ends here. A glob goes
        // on with its pattern as the name.
        if (form.unreadable && (program.unknown || program.environment)) {
            add(std::move(form));
            return std::nullopt;
        }

        // "/usr/bin/RM" gives "rm" as the first word of the form, which patterns and facts are
        // matched against, while form.program keeps the full text.
        auto name = unicode::to_lower(base_name(program.text));
        form.program = program.text;
        form.words.front() = name;
        note_settings(name, words, scope, depth);
        Bytes output = run_program(name, words, input, scope, depth, form);
        // What nested commands wrote has precedence; produced is asked only when the program gave
        // no known output.
        if (!output)
            output = produced(name, words, input);
        // Kept aside because the form is moved away before the result is chosen.
        bool const unreadable = form.unreadable;
        add(std::move(form));
        return unreadable ? std::nullopt : output;
    }

    // Replaces an alias by its text the way a shell does: only an unquoted first word, and only
    // once, so `alias ls='ls -a'` does not go round. With ll defined as "ls -l", `ll x` becomes
    // `ls -l x`.
    void Reader::expand_alias(std::vector<Word>& words, CommandForm& form, ShellVariables& scope, int depth)
    {
        if (words.empty() || words.front().unknown || words.front().quoted)
            return;
        auto const* alias = find_alias(scope, words.front().text);
        if (!alias)
            return;
        if (!*alias) {
            // The alias exists, but its text was not known when it was defined.
            form.unreadable = true;
        } else if ((*alias)->find_first_of(";&|\n`$(") != std::string::npos) {
            // Such a text may hold several commands or substitutions, so it is read on its own in
            // the same scope. The words after the alias are not joined to it, which is why the
            // form is marked as well.
            read_in_scope(**alias, depth + 1, scope);
            form.unreadable = true;
        } else {
            // An empty scope is enough for splitting, since a text with "$" has already taken the
            // branch above.
            ShellVariables plain;
            Scanner split(**alias, *this, plain, depth + 1);
            std::vector<Word> replaced;
            while (auto part = split.next())
                replaced.insert(replaced.end(), part->words.begin(), part->words.end());
            words.erase(words.begin());
            words.insert(words.begin(), replaced.begin(), replaced.end());
        }
    }

    // Removes from the front whatever only leads to another program. For `do env A=1 rm x` the
    // first round takes "do", the second takes "env" and "A=1", and the third stops at "rm". The
    // result is false when all rounds were used up, and the caller then marks the form.
    bool Reader::strip_wrappers(std::vector<Word>& words, int depth)
    {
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
                // The name of the function goes with the keyword; the minimum covers a "function"
                // that stands alone.
                words.erase(words.begin(),
                    words.begin() + std::min<std::ptrdiff_t>(2, static_cast<std::ptrdiff_t>(words.size())));
                continue;
            }
            if (name == "env") {
                words.erase(words.begin());
                // The options of env must be looked at here and in env_split_words before
                // drop_options removes them. The split words then go in front of the rest: `env
                // --split-string="rm -r" x` is read as rm -r x.
                if (clears_git_settings(words))
                    m_out.unreadable = true;
                // env -S "sudo id" runs the split string.
                auto split = env_split_words(words, depth);
                drop_options(words, program_facts(name).wrapper_value_options);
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
            if (auto const& facts = program_facts(name); facts.launches == Launches::Wrapper) {
                // exec -c runs its command with an empty environment.
                if (name == "exec" && words.size() > 1 && is_option(words[1].text) && !words[1].text.starts_with("--")
                    && words[1].text.find('c') != std::string::npos)
                    m_out.unreadable = true;
                words.erase(words.begin());
                drop_options(words, facts.wrapper_value_options);
                // Operands stand between the wrapper's options and its command, like the duration
                // in `timeout 5 rm x`.
                for (size_t i = 0; i < facts.wrapper_operands && !words.empty(); ++i)
                    words.erase(words.begin());
                continue;
            }
            break;
        }
        return rounds != MAX_WRAPPERS;
    }

    // Gathers the words of env's split-string option in its three spellings: the text in the next
    // word, after "--split-string=" (15 characters), or directly after "-S". Only the options at
    // the front are looked at, so a -S that belongs to the command itself is left alone.
    std::vector<Word> Reader::env_split_words(std::vector<Word> const& words, int depth)
    {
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
            // The text is split with an empty scope, so variables set on the command line give it
            // no values.
            ShellVariables plain;
            Scanner scanner(*text, *this, plain, depth + 1);
            while (auto part = scanner.next())
                split.insert(split.end(), part->words.begin(), part->words.end());
        }
        return split;
    }

    // Follows what a program would run in its turn, chosen by its kind in program_facts. A result
    // comes back only where nested commands give known output; otherwise it is none and the caller
    // asks produced. `words` stays the basis for reading, while form.words may be rewritten for
    // the patterns.
    Bytes Reader::run_program(std::string const& name, std::vector<Word>& words, Bytes const& input,
        ShellVariables& scope, int depth, CommandForm& form)
    {
        Word const& program = words.front();
        // Only a name with a slash is run from its place; a bare name is looked for in PATH, so a
        // file of that name written by the line is not what runs. A file whose contents are not
        // known marks the form.
        if (auto written = written_file(program); written && program.text.find('/') != std::string::npos) {
            // A script the line wrote and now runs by its path.
            if (*written)
                return read_script(**written, depth + 1, &scope);
            form.unreadable = true;
            return std::nullopt;
        }
        auto const& facts = program_facts(name);
        switch (facts.launches) {
        case Launches::Shell:
            return read_shell(words, input, scope, depth, form);
        case Launches::Eval:
            return read_eval(words, scope, depth, form);
        case Launches::Source:
            return read_source(words, input, scope, depth, form);
        case Launches::Trap:
            // A trap needs a command and at least one signal. "-" resets the signal, an empty text
            // ignores it, and -p and -l only print, so none of these is read as a command.
            if (words.size() > 2 && !one_of(words[1].text, { "-", "", "-p", "-l" }))
                read_command_text(words[1], &scope, scope, depth, form);
            break;
        case Launches::Watch:
            read_watch(words, scope, depth, form);
            break;
        case Launches::CommandOption:
            read_command_option(name, words, input, scope, depth, form);
            break;
        case Launches::Interpreter:
            read_interpreter(name, words, input, form);
            for (size_t i = 1; i < words.size(); ++i) {
                // The file holds a program in another language, so it is not read as shell
                // commands; its text goes to `revealed` when known.
                if (auto written = written_file(words[i])) {
                    form.unreadable = true;
                    if (*written)
                        m_out.revealed.push_back(**written);
                }
            }
            break;
        case Launches::Awk:
            read_awk(words, form);
            break;
        case Launches::Sed:
            read_sed(words, form);
            break;
        case Launches::Find:
            read_find(words, scope, depth);
            break;
        case Launches::Xargs:
            read_xargs(words, input, scope, depth, form);
            break;
        case Launches::Git: {
            // The form reads "git <subcommand> …": global options (-C, -c) between them
            // would hide the subcommand from the patterns.
            auto subcommand = read_git(words, scope, depth, form);
            form.words = { name };
            // For the words git, -C, /x, push the subcommand is at 3, and the form reads "git
            // push".
            for (size_t i = subcommand; i < words.size(); ++i)
                form.words.push_back(words[i].text);
            break;
        }
        case Launches::Nothing:
        case Launches::Wrapper:
            break;
        }
        if (name == "tee") {
            // tee writes its input to each file it names, so `echo id | tee x` leaves x known for
            // a later `sh x`.
            bool const appends = std::any_of(words.begin(), words.end(),
                [](Word const& word) { return word.text == "-a" || word.text == "--append"; });
            for (size_t i = 1; i < words.size(); ++i) {
                if (!is_option(words[i].text))
                    write_file(words[i], input, appends);
            }
        } else if (facts.deletes == Deletes::RecursivelyOrByFolder) {
            merge_rm_options(form.words);
        }
        return std::nullopt;
    }

    // eval joins its arguments with blanks and runs the result in the same shell, so `scope`
    // itself is passed on and settings made by the text last. If one argument is unknown, the text
    // might set a variable of whatever name, so the names become unknown too.
    Bytes Reader::read_eval(std::vector<Word> const& words, ShellVariables& scope, int depth, CommandForm& form)
    {
        std::string joined;
        bool unknown = false;
        for (size_t i = 1; i < words.size(); ++i) {
            joined.append(i > 1 ? " " : "").append(words[i].text);
            unknown |= words[i].unknown;
        }
        if (unknown) {
            form.unreadable = true;
            set_unknown_names();
            return std::nullopt;
        }
        return read_in_scope(joined, depth + 1, scope);
    }

    Bytes Reader::read_source(
        std::vector<Word> const& words, Bytes const& input, ShellVariables& scope, int depth, CommandForm& form)
    {
        if (words.size() <= 1)
            return std::nullopt;
        // The text comes from a process substitution, from standard input or from a file the line
        // wrote, and is read in the same scope. Names are made unknown only afterwards, so that
        // the commands in the text are still read with the values known so far.
        Bytes output;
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
        return output;
    }

    void Reader::read_watch(std::vector<Word> const& words, ShellVariables& scope, int depth, CommandForm& form)
    {
        size_t i = 1;
        bool exec = false;
        for (; i < words.size() && is_option(words[i].text); ++i) {
            exec |= words[i].text == "-x" || words[i].text == "--exec";
            if (words[i].text == "-n" || words[i].text == "--interval")
                ++i;
        }
        // The minimum is needed for `watch -n` with nothing behind it, where skipping the value
        // takes i to 3 with only 2 words.
        std::vector<Word> rest(words.begin() + static_cast<std::ptrdiff_t>(std::min(i, words.size())), words.end());
        // With -x the words are a program and its arguments. Without it watch gives them to a
        // shell as one text, so `watch 'a; b'` holds two commands.
        if (exec) {
            run_words(std::move(rest), {}, std::string(), scope, depth + 1);
            return;
        }
        Word joined;
        for (auto const& word : rest) {
            joined.text.append(joined.text.empty() ? "" : " ").append(word.text);
            joined.unknown |= word.unknown;
        }
        read_command_text(joined, nullptr, scope, depth, form);
    }

    // Finds the command that programs such as su, script, runuser and flock take as an option
    // value or as trailing words. The first command text found ends the search through the
    // options. An option value is read as a script, while trailing words are run as they stand,
    // without being split again.
    void Reader::read_command_option(std::string const& name, std::vector<Word> const& words, Bytes const& input,
        ShellVariables& scope, int depth, CommandForm& form)
    {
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
            // Options written together (script -qc 'sudo id', su -lc id): the command is
            // what follows the "c", in the same word or the next.
            if (is_option(word) && !word.starts_with("--")) {
                // Letters of options that take a value. If one stands before the "c", the "c" is
                // part of that value: in `su -sc` it belongs to -s, while in `su -lc id` it is an
                // option of its own.
                std::string_view const with_value = name == "script" ? "BIOTEmo" : "sgGw";
                size_t const c = word.find('c');
                if (c != std::string::npos && word.find_first_of(with_value) > c) {
                    // With "-cid" the command is "id" from the same word. With "-qc" the "c" is
                    // the last letter, so the next word is taken, if there is one.
                    Word text = c + 1 < word.size() ? words[i] : (i + 1 < words.size() ? words[i + 1] : Word {});
                    if (c + 1 < word.size())
                        text.text = word.substr(c + 1);
                    if (c + 1 < word.size() || i + 1 < words.size()) {
                        read_command_text(text, nullptr, scope, depth, form);
                        break;
                    }
                }
            }
            if (name == "runuser" && word == "--" && i + 1 < words.size()) {
                run_words(std::vector<Word>(words.begin() + static_cast<std::ptrdiff_t>(i + 1), words.end()), {}, input,
                    scope, depth + 1);
                break;
            }
        }
        if (name == "flock") {
            size_t i = 1;
            for (; i < words.size() && is_option(words[i].text); ++i) {
                if (one_of(words[i].text, { "-w", "-E", "--timeout", "--conflict-exit-code" }))
                    ++i;
            }
            // words[i] is the lock file, and the command starts after it. In `flock -w 5 /tmp/l rm
            // x` the options end at 3 and the command starts at 4. An option in that place is a
            // -c, which the loop above has read.
            if (i + 1 < words.size() && !is_option(words[i + 1].text))
                run_words(std::vector<Word>(words.begin() + static_cast<std::ptrdiff_t>(i + 1), words.end()), {}, input,
                    scope, depth + 1);
        }
    }

} // namespace command_reading

// Each call uses a Reader of its own and starts at depth 0 without an outer scope, so nothing set
// by one line reaches the next.
CommandReading read_command_line(std::string_view command)
{
    CommandReading reading;
    command_reading::Reader reader(reading, command_reading::Reader::Mode::Reading);
    reader.read_script(command, 0, nullptr);
    return reading;
}

// Gives the forms alone. A caller that must know whether the list is complete needs
// read_command_line and its `unreadable`.
std::vector<CommandForm> command_forms(std::string_view command) { return read_command_line(command).forms; }

// Writes one line for each form, its words parted by single blanks. A form without words gives an
// empty line.
std::string command_form_lines(std::vector<CommandForm> const& forms)
{
    std::string lines;
    for (auto const& form : forms) {
        for (size_t i = 0; i < form.words.size(); ++i) {
            if (i > 0)
                lines += ' ';
            // A character that would end a command becomes a blank, so an argument such as 'a;b'
            // does not look like the start of a second command.
            for (char c : form.words[i])
                lines += command_reading::ends_command(c) ? ' ' : c;
        }
        lines += '\n';
    }
    return lines;
}

std::string command_form_lines(std::string_view command) { return command_form_lines(command_forms(command)); }

// Compares the last part of the path without regard to case: "/x/.ENV" and ".env.local" match,
// ".envrc" does not.
bool names_env_file(std::string_view word)
{
    auto name = unicode::to_lower(command_reading::base_name(word));
    return name == ".env" || name.starts_with(".env.");
}

bool only_names_files(CommandForm const& form)
{
    return !form.words.empty() && program_facts(form.words.front()).only_names_files;
}

// Lists each text in a form that might be a file name. It offers several readings of the same word
// and leaves the choice to the caller: "name=@.env" gives itself, "@.env" and ".env". Files read
// through redirects are listed for each program, the arguments only for those that do more than
// name files.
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
        // Covers a path behind a host or a revision, such as host:.env or HEAD:.env; the last
        // colon counts.
        if (auto colon = word.rfind(':'); colon != std::string::npos)
            candidates.push_back(word.substr(colon + 1));
        // A value written directly after a short option: "-d.env" gives ".env".
        if (word.size() > 2 && word[0] == '-' && word[1] != '-')
            candidates.push_back(word.substr(2));
    }
    return candidates;
}

// Judges the names in the forms only and does not look at `unreadable`, so false means that no
// such name was seen in what could be read.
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
