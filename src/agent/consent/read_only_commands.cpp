/*
 * Decides whether a shell command may run without a consent question by matching it against a
 * short list of commands that just look. The text is trimmed, turned down if it holds shell
 * syntax, and cut into words, which are then compared by position. Whatever matches nothing gets
 * false. The words are views into the caller's text, so that text must outlive them.
 */
#include "agent/consent/read_only_commands.h"

#include "agent/safety/git_words.h"
#include "agent/text/text.h"
#include "base/text/unicode.h"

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

std::vector<std::string_view> simple_command_words(std::string_view command)
{
    auto trimmed = trim(command);
    if (trimmed.find_first_of(";&|<>`\n") != std::string_view::npos || trimmed.find("$(") != std::string_view::npos)
        return {};
    return command_words(trimmed);
}

bool is_read_only_command(std::string_view command)
{
    auto words = simple_command_words(command);
    // A blank command and one with shell syntax both arrive here without words.
    if (words.empty())
        return false;
    auto first = unicode::to_lower(words.front());
    if (first == "pwd")
        return words.size() == 1;
    if (first == "node" || first == "npm")
        return words.size() == 2 && (words[1] == "--version" || words[1] == "-v");
    // The subcommand must be the second word: "git -C dir status" has "-C" there and is refused,
    // as is a bare "git".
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
