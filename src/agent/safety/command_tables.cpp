// The shell-command reader's word rules: which programs are shells, interpreters or
// deletions (as the program table has them), which variables hold command lines, and the
// options of the wrappers it strips.

#include "agent/safety/command_reader.h"
#include "agent/safety/program_facts.h"

namespace zephrin::agent::command_reading {

bool is_shell(std::string_view name) { return program_facts(name).launches == Launches::Shell; }

bool is_interpreter(std::string_view name) { return program_facts(name).launches == Launches::Interpreter; }

bool is_awk(std::string_view name) { return program_facts(name).launches == Launches::Awk; }

bool is_deletion(std::string_view name) { return removes_files(program_facts(name)); }

// Variables whose value some program runs as a command line.
bool holds_command(std::string_view name)
{
    return one_of(name,
        { "PAGER", "GIT_PAGER", "MANPAGER", "EDITOR", "VISUAL", "GIT_EDITOR", "GIT_SEQUENCE_EDITOR", "GIT_SSH_COMMAND",
            "GIT_EXTERNAL_DIFF", "GIT_ASKPASS", "SSH_ASKPASS", "SUDO_ASKPASS", "PS4", "PROMPT_COMMAND", "BROWSER" });
}

bool carries_git_settings(std::string_view name)
{
    // GIT_DIR and the rest choose the configuration files git reads, which the settings
    // the shell tool gives were not made for.
    return name == "GIT_CONFIG_COUNT" || name == "GIT_CONFIG_PARAMETERS" || name.starts_with("GIT_CONFIG_KEY_")
        || name.starts_with("GIT_CONFIG_VALUE_") || name == "GIT_DIR" || name == "GIT_COMMON_DIR"
        || name == "GIT_CONFIG_GLOBAL" || name == "GIT_CONFIG_SYSTEM" || name == "GIT_CONFIG";
}

bool is_option(std::string_view word) { return word.size() > 1 && word[0] == '-'; }

bool clears_git_settings(std::vector<Word> const& env_words)
{
    size_t at = 0;
    for (; at < env_words.size(); ++at) {
        std::string_view word = env_words[at].text;
        std::string_view const next = at + 1 < env_words.size() ? std::string_view(env_words[at + 1].text) : "";
        if (word == "-" || word == "--ignore-environment")
            return true;
        if (word == "--")
            break;
        if (word.starts_with("--unset=") && carries_git_settings(word.substr(8)))
            return true;
        if (word == "--unset") {
            if (carries_git_settings(next))
                return true;
            ++at;
            continue;
        }
        if (!is_option(word))
            break;
        if (word.starts_with("--")) {
            // --chdir and --split-string take a value when written apart.
            if (word == "--chdir" || word == "--split-string")
                ++at;
            continue;
        }
        for (size_t letter = 1; letter < word.size(); ++letter) {
            char const option = word[letter];
            if (option == 'i')
                return true;
            if (option == 'u' || option == 'C' || option == 'S') {
                auto value = letter + 1 < word.size() ? word.substr(letter + 1) : next;
                if (option == 'u' && carries_git_settings(value))
                    return true;
                if (letter + 1 == word.size())
                    ++at;
                break;
            }
        }
    }
    for (; at < env_words.size(); ++at) {
        auto name = assignment_name(env_words[at]);
        if (!name)
            break;
        if (carries_git_settings(*name))
            return true;
    }
    return false;
}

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

} // namespace zephrin::agent::command_reading
