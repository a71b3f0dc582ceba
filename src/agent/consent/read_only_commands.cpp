#include "agent/consent/read_only_commands.h"

#include "agent/safety/git_words.h"
#include "agent/text/text.h"
#include "base/unicode.h"

#include <span>

namespace zephrin::agent {

std::vector<std::string_view> command_words(std::string_view text)
{
    std::vector<std::string_view> words;
    size_t word_start = std::string_view::npos;
    size_t at = 0;
    while (at < text.size()) {
        auto step = unicode::utf8_step(text.substr(at));
        bool space = step.valid && unicode::is_white_space(step.code_point);
        if (space && word_start != std::string_view::npos) {
            words.push_back(text.substr(word_start, at - word_start));
            word_start = std::string_view::npos;
        } else if (!space && word_start == std::string_view::npos) {
            word_start = at;
        }
        at += step.length;
    }
    if (word_start != std::string_view::npos)
        words.push_back(text.substr(word_start));
    return words;
}

bool has_shell_separator(std::string_view command)
{
    return command.find_first_of(";&|<>`\n") != std::string_view::npos || command.find("$(") != std::string_view::npos;
}

bool is_read_only_command(std::string_view command)
{
    auto trimmed = trim(command);
    if (trimmed.empty())
        return false;
    // A carriage return is no separator here: it splits words, and the word after it is
    // then no accepted option.
    if (has_shell_separator(trimmed))
        return false;

    auto words = command_words(trimmed);
    auto first = unicode::to_lower(words.front());
    if (first == "pwd")
        return words.size() == 1;
    if (first == "node" || first == "npm")
        return words.size() == 2 && (words[1] == "--version" || words[1] == "-v");
    if (first == "git" && words.size() >= 2) {
        auto subcommand = unicode::to_lower(words[1]);
        auto options = std::span<std::string_view const>(words).subspan(2);
        if (subcommand == "status")
            return git_status_flags_allowed(options);
        if (subcommand == "branch")
            return git_branch_flags_allowed(options);
    }
    return false;
}

} // namespace zephrin::agent
