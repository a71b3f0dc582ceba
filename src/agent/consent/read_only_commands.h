#pragma once

#include <string>
#include <string_view>
#include <vector>

// The few shell commands that only look at the workspace and may run without asking in
// every mode, and the word splitting that the consent grants share. Pure and
// thread-safe.
namespace zephrin::agent {

// The text cut at every run of Unicode white space; no empty words. Bytes that are no
// UTF-8 belong to the word around them.
std::vector<std::string_view> command_words(std::string_view text);

// The words of the trimmed command when it is not empty and chains, pipes, redirects or
// substitutes nothing: no ";", "&", "|", "<", ">", backquote, line feed or "$(", also
// inside quotes. Empty otherwise. A carriage return is no separator: it splits words,
// and the word after it is then judged as a word.
std::vector<std::string_view> simple_command_words(std::string_view command);

// Yes when the command has simple words (above) and is one of:
// "pwd" alone; "node" or "npm" with exactly "--version" or "-v"; "git status" with
// display options only, or "git branch" with listing options only. The first word and
// "status"/"branch" are compared lower-cased.
bool is_read_only_command(std::string_view command);

} // namespace zephrin::agent
