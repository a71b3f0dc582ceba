#include "agent/safety/command_forms.h"

#include "base/unicode.h"

#include <algorithm>
#include <array>
#include <optional>

namespace zephrin::agent {

namespace {

    // Nested strings are read this many levels deep; a command hidden deeper still is
    // read as the text of the level above, which the patterns see as written.
    constexpr int MAX_NESTING = 8;
    // A bound on the work for a hostile line of many tiny commands.
    constexpr size_t MAX_FORMS = 4096;

    struct Lexed {
        std::vector<CommandForm> commands;
        // Texts of command substitutions inside double quotes, read one level deeper.
        std::vector<std::string> nested;
    };

    bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

    bool ends_command(char c)
    {
        return c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' || c == ')' || c == '`';
    }

    // The end of the text that opened at `at` with "$(", counting nested parentheses.
    size_t matching_parenthesis(std::string_view text, size_t at)
    {
        int depth = 1;
        for (size_t i = at; i < text.size(); ++i) {
            if (text[i] == '(')
                ++depth;
            else if (text[i] == ')' && --depth == 0)
                return i;
        }
        return text.size();
    }

    // Splits a line into simple commands the way a shell tokenises it, without expanding
    // anything: quotes and backslashes are removed, separators end a command, and
    // redirections are set apart.
    Lexed lex(std::string_view text)
    {
        Lexed out;
        CommandForm current;
        std::string word;
        bool in_word = false;
        enum class Redirect { None, Input, Other } redirect = Redirect::None;

        auto end_word = [&] {
            if (!in_word)
                return;
            if (redirect == Redirect::Input)
                current.inputs.push_back(std::move(word));
            else if (redirect == Redirect::None)
                current.words.push_back(std::move(word));
            redirect = Redirect::None;
            word.clear();
            in_word = false;
        };
        auto end_command = [&] {
            end_word();
            redirect = Redirect::None;
            if (!current.words.empty() || !current.inputs.empty())
                out.commands.push_back(std::move(current));
            current = {};
        };

        size_t i = 0;
        while (i < text.size()) {
            char c = text[i];
            if (is_blank(c)) {
                end_word();
                ++i;
            } else if (c == '$' && i + 1 < text.size() && text[i + 1] == '(') {
                end_command();
                i += 2;
            } else if (ends_command(c)) {
                end_command();
                ++i;
            } else if (c == '#' && !in_word) {
                while (i < text.size() && text[i] != '\n')
                    ++i;
            } else if (c == '\\') {
                if (i + 1 < text.size() && text[i + 1] == '\n') {
                    i += 2;
                    continue;
                }
                if (i + 1 < text.size())
                    word += text[i + 1];
                in_word = true;
                i += 2;
            } else if (c == '\'' || (c == '$' && i + 1 < text.size() && text[i + 1] == '\'')) {
                // '…' keeps every byte; $'…' is read the same, escapes dropped to their character.
                bool const ansi = c == '$';
                i += ansi ? 2 : 1;
                while (i < text.size() && text[i] != '\'') {
                    if (ansi && text[i] == '\\' && i + 1 < text.size())
                        ++i;
                    word += text[i++];
                }
                ++i;
                in_word = true;
            } else if (c == '"') {
                ++i;
                while (i < text.size() && text[i] != '"') {
                    if (text[i] == '\\' && i + 1 < text.size()
                        && std::string_view("$`\"\\\n").find(text[i + 1]) != std::string_view::npos) {
                        if (text[i + 1] != '\n')
                            word += text[i + 1];
                        i += 2;
                    } else if (text[i] == '$' && i + 1 < text.size() && text[i + 1] == '(') {
                        size_t close = matching_parenthesis(text, i + 2);
                        out.nested.emplace_back(text.substr(i + 2, close - (i + 2)));
                        i = std::min(close + 1, text.size());
                    } else if (text[i] == '`') {
                        size_t close = text.find('`', i + 1);
                        if (close == std::string_view::npos)
                            close = text.size();
                        out.nested.emplace_back(text.substr(i + 1, close - (i + 1)));
                        i = std::min(close + 1, text.size());
                    } else {
                        word += text[i++];
                    }
                }
                ++i;
                in_word = true;
            } else if (c == '<' || c == '>') {
                // "2>" and the like: the digits were the descriptor, not a word.
                if (in_word && !word.empty()
                    && std::all_of(word.begin(), word.end(), [](char d) { return d >= '0' && d <= '9'; })) {
                    word.clear();
                    in_word = false;
                }
                end_word();
                bool const input = c == '<';
                size_t run = i;
                while (run < text.size() && (text[run] == '<' || text[run] == '>' || text[run] == '&'))
                    ++run;
                // "<<" (a here-document's delimiter) and "<<<" (a string) read no file.
                redirect = input && run - i == 1 ? Redirect::Input : Redirect::Other;
                i = run;
            } else {
                word += c;
                in_word = true;
                ++i;
            }
        }
        end_command();
        return out;
    }

    std::string_view base_name(std::string_view word)
    {
        auto slash = word.find_last_of("/\\");
        return slash == std::string_view::npos ? word : word.substr(slash + 1);
    }

    bool is_assignment(std::string_view word)
    {
        auto equals = word.find('=');
        if (equals == 0 || equals == std::string_view::npos)
            return false;
        auto name = word.substr(0, equals);
        if (name.back() == '+')
            name.remove_suffix(1);
        if (name.empty() || (name[0] >= '0' && name[0] <= '9'))
            return false;
        return std::all_of(name.begin(), name.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        });
    }

    bool is_option(std::string_view word) { return word.size() > 1 && word[0] == '-'; }

    bool one_of(std::string_view word, std::initializer_list<std::string_view> list)
    {
        return std::find(list.begin(), list.end(), word) != list.end();
    }

    // Drops a wrapper's own options from the front of `words` (the wrapper itself is
    // gone already); `with_value` lists the short options whose value is the next word.
    void drop_options(std::vector<std::string>& words, std::string_view with_value)
    {
        size_t at = 0;
        while (at < words.size() && is_option(words[at])) {
            std::string const& option = words[at];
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

    std::vector<std::string> split_blanks(std::string_view text)
    {
        std::vector<std::string> words;
        for (auto& form : lex(text).commands)
            words.insert(words.end(), form.words.begin(), form.words.end());
        return words;
    }

    class Reader {
    public:
        std::vector<CommandForm> forms;

        void read_line(std::string_view text, int depth)
        {
            if (depth > MAX_NESTING)
                return;
            auto lexed = lex(text);
            for (auto& command : lexed.commands)
                read_command(std::move(command), depth);
            for (auto const& nested : lexed.nested)
                read_line(nested, depth + 1);
        }

    private:
        void add(CommandForm form)
        {
            if (forms.size() < MAX_FORMS)
                forms.push_back(std::move(form));
        }

        void read_command(CommandForm command, int depth)
        {
            auto& words = command.words;
            while (!words.empty()) {
                std::string_view first = words.front();
                if (one_of(first, { "{", "}", "!", "if", "then", "else", "elif", "fi", "do", "done", "while", "until" })
                    || is_assignment(first)) {
                    words.erase(words.begin());
                    continue;
                }
                auto name = unicode::to_lower(base_name(first));
                if (name == "env") {
                    words.erase(words.begin());
                    // env -S "sudo id" runs the split string.
                    std::vector<std::string> split;
                    for (size_t i = 0; i < words.size() && is_option(words[i]); ++i) {
                        if ((words[i] == "-S" || words[i] == "--split-string") && i + 1 < words.size())
                            split = split_blanks(words[i + 1]);
                        else if (words[i].starts_with("--split-string="))
                            split = split_blanks(std::string_view(words[i]).substr(15));
                    }
                    drop_options(words, "uCS");
                    words.insert(words.begin(), split.begin(), split.end());
                    continue;
                }
                if (name == "command" || name == "builtin") {
                    // `command -v sudo` asks where sudo is; it runs nothing.
                    if (words.size() > 1 && (words[1] == "-v" || words[1] == "-V"))
                        break;
                    words.erase(words.begin());
                    drop_options(words, "");
                    continue;
                }
                if (name == "exec" || name == "nohup" || name == "setsid") {
                    words.erase(words.begin());
                    drop_options(words, "a");
                    continue;
                }
                if (name == "time") {
                    words.erase(words.begin());
                    drop_options(words, "fo");
                    continue;
                }
                if (name == "nice" || name == "stdbuf") {
                    words.erase(words.begin());
                    drop_options(words, "nioe");
                    continue;
                }
                if (name == "timeout") {
                    words.erase(words.begin());
                    drop_options(words, "sk");
                    if (!words.empty())
                        words.erase(words.begin()); // the duration
                    continue;
                }
                if (name == "xargs") {
                    words.erase(words.begin());
                    drop_options(words, "adEeIiLlnPs");
                    continue;
                }
                break;
            }
            if (words.empty()) {
                if (!command.inputs.empty())
                    add(std::move(command));
                return;
            }

            words.front() = unicode::to_lower(base_name(words.front()));
            std::string_view name = words.front();
            if (one_of(name, { "bash", "sh", "zsh", "dash", "ksh", "mksh", "ash", "busybox" })) {
                if (auto script = shell_script(words))
                    read_line(*script, depth + 1);
            } else if (name == "eval") {
                std::string joined;
                for (size_t i = 1; i < words.size(); ++i)
                    joined.append(i > 1 ? " " : "").append(words[i]);
                read_line(joined, depth + 1);
            } else if (name == "find") {
                read_find(words, depth);
            } else if (name == "rm") {
                merge_rm_options(words);
            }
            add(std::move(command));
        }

        // The script of `bash -c SCRIPT` (any option cluster holding "c").
        static std::optional<std::string> shell_script(std::vector<std::string> const& words)
        {
            size_t i = 1;
            if (words.front() == "busybox" && i < words.size())
                ++i;
            bool command_string = false;
            for (; i < words.size() && is_option(words[i]) && words[i] != "--"; ++i) {
                auto const& option = words[i];
                if (!option.starts_with("--") && option.find('c') != std::string::npos)
                    command_string = true;
                if ((option == "-o" || option == "-O" || option == "+O" || option == "+o") && i + 1 < words.size())
                    ++i;
            }
            if (i < words.size() && words[i] == "--")
                ++i;
            if (!command_string || i >= words.size())
                return std::nullopt;
            return words[i];
        }

        // `find … -delete` reads as `rm -rf` of the paths find starts from; each
        // `-exec`/`-execdir`/`-ok`/`-okdir` command reads as a command of its own.
        void read_find(std::vector<std::string> const& words, int depth)
        {
            std::vector<std::string> paths;
            size_t i = 1;
            for (; i < words.size() && !is_option(words[i]) && words[i] != "(" && words[i] != "!"; ++i)
                paths.push_back(words[i]);
            for (; i < words.size(); ++i) {
                if (words[i] == "-delete") {
                    CommandForm removal;
                    removal.words = { "rm", "-rf" };
                    removal.words.insert(removal.words.end(), paths.begin(), paths.end());
                    add(std::move(removal));
                } else if (one_of(words[i], { "-exec", "-execdir", "-ok", "-okdir" })) {
                    CommandForm executed;
                    for (++i; i < words.size() && words[i] != ";" && words[i] != "+"; ++i)
                        executed.words.push_back(words[i]);
                    if (!executed.words.empty())
                        read_command(std::move(executed), depth);
                }
            }
        }
    };

    bool names_env_file(std::string_view word)
    {
        auto name = unicode::to_lower(base_name(word));
        return name == ".env" || name.starts_with(".env.");
    }

} // namespace

std::vector<CommandForm> command_forms(std::string_view command)
{
    Reader reader;
    reader.read_line(command, 0);
    return std::move(reader.forms);
}

std::string command_form_lines(std::string_view command)
{
    std::string lines;
    for (auto const& form : command_forms(command)) {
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

bool reads_env_file_by_name(std::string_view command)
{
    for (auto const& form : command_forms(command)) {
        if (std::any_of(form.inputs.begin(), form.inputs.end(), names_env_file))
            return true;
        if (form.words.empty())
            continue;
        if (one_of(form.words.front(), { "echo", "printf", "ls", "touch", "rm", "mkdir", "test", "[", "cd" }))
            continue;
        if (std::any_of(form.words.begin() + 1, form.words.end(), names_env_file))
            return true;
    }
    return false;
}

} // namespace zephrin::agent
