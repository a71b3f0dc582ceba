// What the shell-command reader knows of particular programs: the output of those whose
// output it can tell, the files a line writes, and the scripts and commands that shells,
// interpreters, awk, sed, find, xargs and git run.

#include "agent/safety/command_reader.h"
#include "agent/safety/program_facts.h"

#include "agent/git/git_program_settings.h"
#include "base/text/base64.h"
#include "base/text/unicode.h"

#include <cctype>

namespace zephrin::agent::command_reading {

namespace {

    // The name a file written by the line is remembered by.
    std::string_view file_key(std::string_view path)
    {
        // "x.sh", "./x.sh" and "././x.sh" share one entry. Nothing else is normalised, so
        // "a/../x.sh" is a key of its own.
        while (path.starts_with("./"))
            path.remove_prefix(2);
        return path;
    }

} // namespace

// The result has two levels. An empty outer optional means the line did not write the file, or the
// word's name is unknown; an empty inner one means the line wrote it with content the reader could
// not tell. read_shell treats the two differently.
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
    // An unknown target has no name to be kept under, and the size test bounds the map at
    // MAX_FORMS entries however many files a line writes.
    if (target.unknown || m_written.size() >= MAX_FORMS)
        return;
    // A first append creates the entry with no bytes known, not with an empty text, since the file
    // may have held something before the line ran.
    auto& file = m_written[std::string(file_key(target.text))];
    if (appends)
        append_bytes(file, content);
    else
        file = content;
}

// What the few commands whose output the reader can tell write: echo, printf, cat and
// tee of their input, base64 -d, rev; none for any other.
Bytes Reader::produced(std::string_view name, std::vector<Word> const& words, Bytes const& input) const
{
    // One unknown word makes the whole output unknown, so the branches below can use the text of
    // the words as it stands.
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
        // With -v the text goes into a variable and nothing is written. Otherwise `at` ends on the
        // format, and since it is below arguments.size() the subspan after it is valid, though
        // perhaps empty.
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
        // Contents are joined in the order of the words, and any_file tells "cat" alone, which
        // passes its input on, from a cat of files that turn out empty. A file the line did not
        // write makes the whole result unknown, so a part is not passed on as the whole.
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
        // Lines are reversed one at a time and the line feed stays at the end: "abc\nde" gives
        // "cba\ned", with `at` going from 0 to 4 to 6. A last line without a line feed gets none.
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
        // Data starts as the input, and an argument not listed below, such as a file name or
        // another encoding, clears it. The test after the loop then gives an unknown output, as it
        // does when nothing asks for decoding.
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
        // White space is dropped before decoding, so "aGk=\n" becomes "aGk=" and decodes to "hi".
        // Any other character outside the alphabet makes the output unknown unless garbage is to
        // be ignored.
        std::string compact;
        for (char c : *data) {
            bool const alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+'
                || c == '/' || c == '=';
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
    std::vector<Word> const& words, Bytes const& input, ShellVariables& scope, int depth, CommandForm& form)
{
    // Options are stepped over first, so that `i` ends on the command string or the script's name.
    // The text to run is then sought in order: the -c string, a word's own stream, the shell's
    // input, a file the line wrote. It is read one level deeper with the caller's variables, and
    // its output is returned.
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
            // These two take the next word as their value; without the extra step that value would
            // be taken for the script.
            if (option == "--rcfile" || option == "--init-file")
                ++i;
            continue;
        }
        auto letters = std::string_view(option).substr(1);
        command_string |= letters.find('c') != std::string_view::npos;
        from_input |= letters.find('s') != std::string_view::npos;
        // An "o" or "O" in a cluster takes the next word as its value. In bash -euo pipefail -c
        // "ls", `i` goes from 1 past the value to 3, where -c sets command_string, and stops at 4
        // on the text to run.
        if ((letters.find('o') != std::string_view::npos || letters.find('O') != std::string_view::npos)
            && i + 1 < words.size())
            ++i;
    }
    if (command_string) {
        // A -c with no text after it runs nothing, so the output is known to be empty.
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
        // With no operand left, or one that names standard input, the shell runs what is piped
        // into it.
        script = input;
    } else if (auto written = written_file(words[i])) {
        script = *written;
    } else {
        // A script file: what it holds is not the line's to judge.
        if (words[i].unknown)
            form.unreadable = true;
        // A script with a known name that the line did not write leaves the form as it was; only
        // an unknown name marks it unreadable.
        return std::nullopt;
    }
    // The source was found but its bytes are not known, for instance a pipe from a program whose
    // output cannot be told.
    if (!script) {
        form.unreadable = true;
        return std::nullopt;
    }
    return read_script(*script, depth + 1, &scope);
}

void Reader::read_interpreter(
    std::string_view name, std::vector<Word> const& words, Bytes const& input, CommandForm& form)
{
    // The interpreter's language is not parsed. A script given in the words marks the form
    // unreadable, one in a named file is left alone, and one arriving on the input marks the form
    // and is kept in m_out.revealed when its bytes are known.
    bool inline_script = false;
    bool script_file = false;
    auto const& script = program_facts(name).inline_script;
    auto gives_script = [&](std::string_view option) {
        // A cluster counts if any letter after its single hyphen is one that gives a script: with
        // "e" among the letters, "-ne" does. The search starts at index 1 to pass the hyphen, and
        // words with two hyphens are left to the word and prefix lists.
        bool const in_cluster = !script.letters.empty() && option.size() > 1 && option[0] == '-' && option[1] != '-'
            && option.find_first_of(script.letters, 1) != std::string_view::npos;
        return in_cluster || std::find(script.words.begin(), script.words.end(), option) != script.words.end()
            || std::any_of(script.prefixes.begin(), script.prefixes.end(),
                [&](std::string_view prefix) { return option.starts_with(prefix); });
    };
    for (size_t i = 1; i < words.size() && !inline_script; ++i) {
        // Words are compared in lower case, so the row's letters, words and prefixes must be lower
        // case too, or they could not match.
        std::string lower = unicode::to_lower(words[i].text);
        if (!is_option(lower)) {
            // The first word that is not an option settles the matter: it is the subcommand that
            // takes a script, a script file, or "-" for the input. What follows belongs to the
            // script, hence the break.
            if (!script.subcommand.empty() && lower == script.subcommand)
                inline_script = true;
            else
                script_file = lower != "-";
            break;
        }
        // The module is then what runs, so neither the later words nor the input are looked at.
        if (!script.module_option.empty() && lower == script.module_option)
            return;
        inline_script = gives_script(lower);
    }
    if (inline_script) {
        form.unreadable = true;
        return;
    }
    // No script named: the interpreter runs what arrives on its input.
    if (!script_file && input != Bytes(std::string())) {
        // This is reached for unknown input as well as for known text that is not empty; a known
        // empty input gives the interpreter nothing to run. Only known bytes can be added to the
        // revealed texts.
        form.unreadable = true;
        if (input)
            m_out.revealed.push_back(*input);
    }
}

void Reader::read_awk(std::vector<Word> const& words, CommandForm& form)
{
    // The index of the word that holds the program text. It stays empty when the words end before
    // one is found, and there is then nothing to judge.
    std::optional<size_t> program;
    for (size_t i = 1; i < words.size(); ++i) {
        auto const& word = words[i].text;
        if (word == "--") {
            if (i + 1 < words.size())
                program = i + 1;
            break;
        }
        // The program is in a file, so no word of the line is its text.
        if (word == "-f" || word == "--file" || word.starts_with("--file="))
            return;
        if (word == "-e" || word == "--source") {
            if (i + 1 < words.size())
                program = i + 1;
            break;
        }
        if (one_of(word, { "-F", "-v", "-i", "-l", "--assign", "--field-separator", "--include", "--load" })) {
            // The value is the next word and must be passed over, or it would be taken for the
            // program. In awk -F : '{print}' the program is word 3; in awk -F: '{print}' the
            // option carries its value and the program is word 2.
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
    // This is a search of the text and not a parse, so the two words count inside a string or a
    // comment of the program as well.
    bool runs = code.find("system") != std::string_view::npos || code.find("getline") != std::string_view::npos;
    for (size_t i = 0; i < code.size() && !runs; ++i) {
        // Two bars are awk's logical "or" and are stepped over together: in "a||b" the index goes
        // from 1 to 3. A single bar is a pipe and ends the search.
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

namespace {

    // A place in a sed script, with the steps over its parts that do not matter to
    // what the script runs.
    struct SedCursor {
        std::string_view script;
        // The index may run past the end of the script after an unfinished part, so code that uses
        // it compares with < or >= and not with equality.
        size_t i = 0;

        bool at_end() const { return i >= script.size(); }

        void skip_blanks()
        {
            while (i < script.size() && (script[i] == ' ' || script[i] == '\t'))
                ++i;
        }

        std::string_view rest_of_line()
        {
            size_t end = script.find('\n', i);
            if (end == std::string_view::npos)
                end = script.size();
            // substr throws if `i` is beyond script.size(), and skip_delimited can leave it there,
            // so a caller must know that `i` is at most the size. The line feed itself is not
            // consumed.
            auto text = script.substr(i, end - i);
            i = end;
            return text;
        }

        void skip_delimited(char delimiter)
        {
            // Starts just after an opening delimiter and ends just after the closing one. A
            // backslash takes the next character with it, so with "/" as delimiter the text
            // "a\/b/c" ends at index 5, on the "c". Without a closing delimiter `i` ends past the
            // script.
            while (i < script.size() && script[i] != delimiter) {
                if (script[i] == '\\')
                    ++i;
                ++i;
            }
            ++i;
        }

        // One address or a range of two, and any "!" after it.
        void skip_address()
        {
            size_t const n = script.size();
            // A comma after the first part leads to a second, and a script without an address
            // passes through with nothing but blanks consumed. "2,5p" stops on "p" and "/a/,$!d"
            // on "d", which is the command letter the caller reads next.
            for (int part = 0; part < 2; ++part) {
                skip_blanks();
                if (i < n && (script[i] == '/' || script[i] == '\\')) {
                    // A regular expression may choose its own delimiter after a backslash, as in
                    // "\%x%". The delimiter has to be read before `i` moves, because both lines
                    // look at script[i].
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
        }
    };

    // Whether a sed script runs a command (the e command, the e flag of s), adding the
    // files its r and R commands read to `inputs`.
    bool sed_script_runs_commands(std::string_view script, std::vector<std::string>& inputs)
    {
        SedCursor at { script };
        // A reference, so the loop here and the cursor's methods move the same position.
        size_t& i = at.i;
        size_t const n = script.size();
        while (i < n) {
            while (i < n && (std::isspace(static_cast<unsigned char>(script[i])) || script[i] == ';'))
                ++i;
            if (i >= n)
                break;
            if (script[i] == '#') {
                at.rest_of_line();
                continue;
            }
            at.skip_address();
            if (i >= n)
                break;
            // At least this character is consumed on a pass that reaches here, so the loop ends.
            // Braces fall to the default case, and the commands inside a block are then read like
            // any others on the next passes.
            char command = script[i++];
            switch (command) {
            case 'e':
                return true;
            case 's': {
                if (i >= n)
                    return false;
                // Any character may be the delimiter, and the two skips pass the pattern and the
                // replacement. In "s/a/b/e" they take `i` from 2 to 4 to 6, where the flag "e" is
                // found.
                char delimiter = script[i++];
                at.skip_delimited(delimiter);
                at.skip_delimited(delimiter);
                while (i < n && script[i] != ';' && script[i] != '\n' && script[i] != '}') {
                    if (script[i] == 'e')
                        return true;
                    // The rest of the line is a file name. Read as flags, the "e" in "s/a/b/w
                    // notes" would count as running a command.
                    if (script[i] == 'w') {
                        at.rest_of_line();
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
                // Both character lists are passed over, so that an "e" among them is not taken for
                // a command.
                at.skip_delimited(delimiter);
                at.skip_delimited(delimiter);
                break;
            }
            case 'r':
            case 'R': {
                at.skip_blanks();
                // The name runs to the end of the line, so a ";" or "}" in it belongs to the name
                // and does not end the command.
                auto file = at.rest_of_line();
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
                // Text, file names and labels reach to the end of the line and are not commands.
                // Without the skip, "a echo" would go on to read the "e" of "echo" as the command
                // that runs a program.
                at.rest_of_line();
                break;
            case 'b':
            case 't':
            case 'T':
                // A label here ends at a separator or a closing brace, so what follows it is still
                // read: in "b end;p" the scan goes on at ";".
                while (i < n && script[i] != ';' && script[i] != '\n' && script[i] != '}')
                    ++i;
                break;
            default:
                break;
            }
        }
        return false;
    }

} // namespace

void Reader::read_sed(std::vector<Word> const& words, CommandForm& form)
{
    struct Script {
        // A view into the words, which stay unchanged while the list is in use. The flag travels
        // with it because a view cannot say that its text is not fully known.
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
            // 13 is the length of "--expression=".
            scripts.push_back({ word.substr(13), words[i].unknown });
        } else if (word.starts_with("-e")) {
            scripts.push_back({ word.substr(2), words[i].unknown });
        } else if (word == "-f" || word == "--file") {
            // With the script in a file, the first word that is not an option is a file to edit.
            // The flag keeps it from being read as a script below.
            from_file = true;
            ++i;
        } else if (word.starts_with("--file=") || word.starts_with("-f")) {
            from_file = true;
        } else if (word == "-l" || word == "--line-length") {
            ++i;
        }
    }
    // Without a script option the first operand is the script: in "sed -n p file" the loop stops
    // at word 2, the "p".
    if (scripts.empty() && !from_file && i < words.size())
        scripts.push_back({ words[i].text, words[i].unknown });
    for (auto const& script : scripts) {
        // An unknown script is marked without being scanned. A known one also adds the files it
        // reads to form.inputs, whether or not it runs a command.
        if (script.unknown || sed_script_runs_commands(script.text, form.inputs))
            form.unreadable = true;
    }
}

// `find … -delete` reads as `rm -rf` of the paths find starts from; each
// `-exec`/`-execdir`/`-ok`/`-okdir` command reads as a command of its own, and a
// deletion it runs as `rm -rf` of those paths.
void Reader::read_find(std::vector<Word> const& words, ShellVariables& scope, int depth)
{
    std::vector<std::string> paths;
    size_t i = 1;
    // Options about links and debugging come before the paths (find -L ~ …).
    bool follows_links = false;
    for (; i < words.size(); ++i) {
        auto const& word = words[i].text;
        if (word == "-D")
            ++i;
        else if (!one_of(word, { "-H", "-L", "-P" }) && !(word.starts_with("-O") && word.size() > 2))
            break;
        follows_links |= word == "-L";
    }
    for (; i < words.size() && !is_option(words[i].text) && words[i].text != "(" && words[i].text != "!"; ++i)
        paths.push_back(words[i].text);
    // With no path named, find starts from the current folder.
    if (paths.empty())
        paths.emplace_back(".");
    // -follow may stand anywhere in the expression, so the whole of it is searched before the
    // first command is run with the flag.
    for (size_t at = i; at < words.size(); ++at)
        follows_links |= words[at].text == "-follow";
    for (; i < words.size(); ++i) {
        if (words[i].text == "-delete") {
            CommandForm removal;
            // Tests such as -name are not carried over, so the removal names the whole starting
            // paths: find a -name "*.o" -delete reads as rm -rf a.
            removal.words = { "rm", "-rf" };
            removal.words.insert(removal.words.end(), paths.begin(), paths.end());
            add(std::move(removal));
        } else if (one_of(words[i].text, { "-exec", "-execdir", "-ok", "-okdir" })) {
            std::vector<Word> executed;
            // The loop leaves `i` on the ";" or "+", and the outer loop steps past it.
            for (++i; i < words.size() && words[i].text != ";" && words[i].text != "+"; ++i)
                executed.push_back(words[i]);
            if (executed.empty())
                continue;
            // The paths are copied because a later action in the same expression needs them again.
            // The old values are put back after the run, so a find inside the executed command
            // does not change what the outer one works with.
            auto outer = std::exchange(m_find_paths, paths);
            auto const outer_follows = std::exchange(m_find_follows_links, follows_links);
            run_words(std::move(executed), {}, std::string(), scope, depth + 1);
            m_find_paths = std::move(outer);
            m_find_follows_links = outer_follows;
        }
    }
}

void Reader::read_xargs(
    std::vector<Word> const& words, Bytes const& input, ShellVariables& scope, int depth, CommandForm& form)
{
    // Set when the items replace a mark inside the command, empty when they are added at its end.
    // The choice also affects how the input is split.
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
            // "-iX" gives "X", "--replace=@" gives "@", and either option without a value gives
            // "{}".
            replace = word.starts_with("-i") && word.size() > 2 ? word.substr(2)
                : equals != std::string::npos                   ? word.substr(equals + 1)
                                                                : std::string("{}");
        } else if (word == "-0" || word == "--null") {
            split_on_delimiter = true;
            delimiter = '\0';
        } else if (word == "-d" && i + 1 < words.size()) {
            auto const& value = words[++i].text;
            split_on_delimiter = true;
            // An empty value and the two characters "\n" both stand for a line feed; otherwise the
            // first character is the delimiter.
            delimiter = value.empty() ? '\n' : value == "\\n" ? '\n' : value[0];
        } else if (word == "-a" || word == "--arg-file") {
            // The items come from a file instead of the input, so they count as unknown and the
            // file is recorded as one the command reads.
            items_text.reset();
            if (i + 1 < words.size())
                form.inputs.push_back(words[++i].text);
        } else if (word.starts_with("--arg-file=")) {
            items_text.reset();
            form.inputs.push_back(word.substr(11));
        } else if (word.size() == 2 && std::string_view("nLPsEle").find(word[1]) != std::string_view::npos) {
            // These letters take the next word as their value. A joined form such as "-n1" is
            // longer than two characters and is complete in itself.
            ++i;
        }
    }
    // An option whose value is absent can push `i` past the end, so the start is clamped to keep
    // the iterator valid.
    std::vector<Word> command(words.begin() + static_cast<std::ptrdiff_t>(std::min(i, words.size())), words.end());
    // xargs runs echo when it is given no command.
    if (command.empty())
        command.push_back(known_word("echo"));

    // An empty optional means the items are not known; an empty list means the input is known to
    // hold none.
    std::optional<std::vector<std::string>> items;
    if (items_text) {
        items.emplace();
        std::string current;
        bool in_item = false;
        for (char c : *items_text) {
            // An explicit delimiter splits on exactly that character, a replace mark splits by
            // lines, and otherwise any white space separates.
            bool const separator = split_on_delimiter
                ? c == delimiter
                : (replace ? c == '\n' : std::isspace(static_cast<unsigned char>(c)) != 0);
            if (separator) {
                // Empty items are kept only with an explicit delimiter: "a,,b" split on "," gives
                // "a", "" and "b", while "a  b" split on white space gives two items. A delimiter
                // at the very end adds no empty item, as in_item is then false.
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
            // The items go into a single run, even where the options would spread them over
            // several.
            for (auto& item : *items)
                command.push_back(known_word(std::move(item)));
        } else {
            // Items that cannot be told are stood for by one unknown word, so the command is read
            // as having an argument it does not show.
            Word unknown;
            unknown.unknown = true;
            command.push_back(std::move(unknown));
        }
        run_words(std::move(command), {}, std::string(), scope, depth + 1);
        return;
    }
    // Unknown items and too many of them are handled alike: one run in which the words holding the
    // mark are unknown. This limits the number of runs to MAX_XARGS_RUNS.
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
            // An empty mark would be found at any position and the loop would not end. Moving `at`
            // past the inserted item keeps a mark inside the item from being replaced again.
            while (!replace->empty() && (at = word.text.find(*replace, at)) != std::string::npos) {
                word.text.replace(at, replace->size(), item);
                // The marks go with the characters of the text and must change at the same place
                // by the same length. With "{}.bak" and the item "a b", two marks give way to
                // three QUOTED ones and `at` moves to 3, so the blank counts as part of the word.
                word.marks.replace(at, replace->size(), item.size(), QUOTED);
                at += item.size();
            }
        }
        run_words(std::move(one), {}, std::string(), scope, depth + 1);
    }
}

// git -c options whose value runs as a command, and aliases given on the command
// line, which stand for the subcommand they name.
void Reader::read_git_scripts(
    std::vector<Word> const& words, size_t at, ShellVariables& scope, int depth, CommandForm& form)
{
    auto const& subcommand = words[at].text;
    // The value of an option written "--name value" or "--name=value"; of a short one
    // written "-x value" or "-xvalue".
    auto read_option_scripts = [&](std::initializer_list<std::string_view> long_names, std::string_view short_name) {
        for (size_t i = at + 1; i < words.size(); ++i) {
            auto const& word = words[i].text;
            if (word == "--")
                break;
            for (auto name : long_names) {
                // The index moves onto the value, so the value is not itself examined as an option
                // afterwards.
                if (word == name && i + 1 < words.size()) {
                    read_command_text(words[++i], nullptr, scope, depth, form);
                } else if (word.size() > name.size() && word.starts_with(name) && word[name.size()] == '=') {
                    // A copy of the word keeps its unknown flag, so a value that is not fully
                    // known is still passed on as such.
                    Word value = words[i];
                    value.text = word.substr(name.size() + 1);
                    read_command_text(value, nullptr, scope, depth, form);
                }
            }
            // The emptiness test matters: filter-branch passes an empty short name, and every word
            // starts with that, so each would be read whole as a command.
            if (!short_name.empty() && word.starts_with(short_name)) {
                if (word == short_name && i + 1 < words.size()) {
                    read_command_text(words[++i], nullptr, scope, depth, form);
                } else if (word.size() > short_name.size()) {
                    Word value = words[i];
                    value.text = word.substr(short_name.size());
                    read_command_text(value, nullptr, scope, depth, form);
                }
            }
        }
    };
    // The words from `from` on run as a command: one word through the shell; more as the
    // program and its arguments, where git may still hand the first to the shell as text.
    auto run_rest = [&](size_t from) {
        if (from >= words.size())
            return;
        // Both readings can apply. "make" alone is read as shell text, "make" and "test" as a
        // program with an argument, and "make test" followed by "a" in both ways because the first
        // word holds a blank.
        if (from + 1 == words.size() || words[from].text.find_first_of(" \t\n;&|<>()$`'\"\\*?[") != std::string::npos)
            read_command_text(words[from], nullptr, scope, depth, form);
        if (from + 1 < words.size())
            run_words(std::vector<Word>(words.begin() + static_cast<std::ptrdiff_t>(from), words.end()), {},
                std::string(), scope, depth + 1);
    };

    if (subcommand == "rebase") {
        read_option_scripts({ "--exec" }, "-x");
    } else if (subcommand == "filter-branch") {
        read_option_scripts({ "--setup", "--env-filter", "--tree-filter", "--index-filter", "--parent-filter",
                                "--msg-filter", "--commit-filter", "--tag-name-filter" },
            "");
    } else if (subcommand == "bisect") {
        if (at + 1 < words.size() && words[at + 1].text == "run")
            run_rest(at + 2);
    } else if (subcommand == "submodule") {
        size_t i = at + 1;
        // Options may stand both before "foreach" and between it and the command, and both groups
        // are passed over to find where the command begins.
        while (i < words.size() && is_option(words[i].text))
            ++i;
        if (i < words.size() && words[i].text == "foreach") {
            ++i;
            while (i < words.size() && one_of(words[i].text, { "--recursive", "--quiet", "-q" }))
                ++i;
            run_rest(i);
        }
    } else if (subcommand == "config") {
        // A program setting written runs later, from whichever configuration holds it (a
        // git later in the same line reads it unneutralised); an alias that begins with "!"
        // runs its text through the shell.
        for (size_t i = at + 1; i + 1 < words.size(); ++i) {
            // Any two neighbouring words are tried as a key and its value, so options before the
            // key need no handling of their own. Lower case lets a key match however it was
            // written.
            auto const key = unicode::to_lower(words[i].text);
            bool const alias = key.starts_with("alias.");
            if (alias ? !words[i + 1].text.starts_with("!") : !git::names_program(key))
                continue;
            Word value = words[i + 1];
            if (alias)
                value.text.erase(0, 1);
            read_command_text(value, nullptr, scope, depth, form);
        }
    }
}

size_t Reader::read_git(std::vector<Word>& words, ShellVariables& scope, int depth, CommandForm& form)
{
    // Aliases whose value names a subcommand wait here until the subcommand is known. The function
    // returns that subcommand's index in `words`, which may have been rewritten by then, or the
    // size of `words` if there is none.
    std::map<std::string, Word, std::less<>> aliases;
    size_t i = 1;
    for (; i < words.size() && is_option(words[i].text); ++i) {
        auto const& option = words[i].text;
        // Another repository's configuration names the programs its git runs, and the
        // shell tool neutralises only those of the working folder's repository.
        if (option == "-C" || option == "--git-dir" || option.starts_with("--git-dir="))
            form.unreadable = true;
        // A program setting taken from a variable the reader does not follow.
        if (option == "--config-env" || option.starts_with("--config-env=")) {
            auto setting = option == "--config-env" ? (i + 1 < words.size() ? words[i + 1].text : std::string())
                                                    : option.substr(13);
            // What matters is the name before "="; the part after it names an environment variable
            // and not the value.
            if (git::names_program(unicode::to_lower(setting.substr(0, setting.find('=')))))
                form.unreadable = true;
        }
        if (one_of(option, { "-C", "--git-dir", "--work-tree", "--namespace", "--exec-path", "--config-env" })) {
            // The value is a word of its own and would otherwise end the loop as the supposed
            // subcommand. A form with "=" carries its value and needs no extra step.
            ++i;
            continue;
        }
        if (option != "-c" || i + 1 >= words.size())
            continue;
        auto const& setting = words[++i];
        auto equals = setting.text.find('=');
        if (equals == std::string::npos)
            continue;
        // The split is at the first "=", so a value may hold others: "alias.x=!a=b" has the key
        // "alias.x" and the value "!a=b".
        auto key = unicode::to_lower(setting.text.substr(0, equals));
        Word value = setting;
        value.text = setting.text.substr(equals + 1);
        if (key.starts_with("alias.") && !value.text.starts_with("!")) {
            // 6 is the length of "alias.". A later setting of the same alias replaces the earlier
            // one.
            aliases[key.substr(6)] = value;
            continue;
        }
        // The same settings the shell tool neutralises for the repository's configuration.
        bool const command_value = value.text.starts_with("!") || git::names_program(key);
        if (!command_value)
            continue;
        if (value.text.starts_with("!"))
            value.text.erase(0, 1);
        read_command_text(value, nullptr, scope, depth, form);
    }
    if (i < words.size()) {
        read_git_scripts(words, i, scope, depth, form);
        if (auto alias = aliases.find(words[i].text); alias != aliases.end()) {
            // With the alias text unknown, the subcommand cannot be told, so the words stay as
            // written and the form is marked.
            if (alias->second.unknown) {
                form.unreadable = true;
                return i;
            }
            // The alias text is split with an empty set of variables, so those of the line do not
            // enter into it.
            ShellVariables plain;
            Scanner split(alias->second.text, *this, plain, depth + 1);
            std::vector<Word> replaced;
            while (auto part = split.next())
                replaced.insert(replaced.end(), part->words.begin(), part->words.end());
            // The alias's words take its place, so `i` now points at the first of them. In git -c
            // alias.p="push -f" p origin, word 3 changes from "p" to "push", "-f" follows as word
            // 4, and 3 is returned.
            words.erase(words.begin() + static_cast<std::ptrdiff_t>(i));
            words.insert(words.begin() + static_cast<std::ptrdiff_t>(i), replaced.begin(), replaced.end());
        }
    }
    // An option at the end of the line whose value is absent leaves `i` one past the size, hence
    // the clamp.
    return std::min(i, words.size());
}

} // namespace zephrin::agent::command_reading
