#include "agent/safety/data_loss.h"
#include "agent/safety/command_reader.h"
#include "agent/safety/folder_reads.h"
#include "agent/safety/program_facts.h"

#include "agent/paths/agent_paths.h"
#include "base/files/paths.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

namespace zephrin::agent {

namespace {

    using command_reading::one_of;

    // The option words of a command, in the order given: GNU tools take options after
    // operands too, so every word up to "--" that looks like one counts.
    std::vector<std::string_view> options_of(CommandForm const& form)
    {
        std::vector<std::string_view> options;
        for (size_t i = 1; i < form.words.size(); ++i) {
            std::string_view word = form.words[i];
            if (word == "--")
                break;
            if (word.size() > 1 && word[0] == '-')
                options.push_back(word);
        }
        return options;
    }

    // A long option as getopt reads it: any unambiguous start of its name, at least
    // `shortest` characters long ("--rem" is tar's --remove-files), with or without "=…".
    bool long_option(std::string_view word, std::string_view name, size_t shortest)
    {
        if (!word.starts_with("--"))
            return false;
        word = word.substr(0, word.find('='));
        return word.size() >= shortest && name.starts_with(word);
    }

    bool short_cluster_has(std::string_view word, std::string_view letters)
    {
        return word.size() > 1 && word[0] == '-' && word[1] != '-'
            && word.find_first_of(letters, 1) != std::string_view::npos;
    }

    bool any_option(CommandForm const& form, auto const& test)
    {
        auto options = options_of(form);
        return std::any_of(options.begin(), options.end(), test);
    }

    // A pattern (quoted characters escaped by a backslash) whose last component is made
    // of wildcards and dots alone, so it names every entry of its folder, or every hidden
    // one: "*", "dir/*", ".*", "*.*", ".[!.]*", "dir/**/", "!(keep)".
    bool names_a_whole_folder(std::string_view pattern)
    {
        while (pattern.size() > 1 && pattern.back() == '/')
            pattern.remove_suffix(1);
        // The last "/" that is not escaped starts the last component.
        size_t start = 0;
        for (size_t i = 0; i < pattern.size(); ++i) {
            if (pattern[i] == '\\')
                ++i;
            else if (pattern[i] == '/')
                start = i + 1;
        }
        std::string_view last = pattern.substr(start);
        if (last.find("!(") != std::string_view::npos)
            return true;
        bool wildcard = false;
        for (size_t i = 0; i < last.size(); ++i) {
            char c = last[i];
            if (c == '*' || c == '?') {
                wildcard = true;
            } else if (c == '[') {
                // A bracket expression stands for one character, whatever it lists.
                auto close = last.find(']', i + 2);
                if (close == std::string_view::npos)
                    return false;
                wildcard = true;
                i = close;
            } else if (c == '\\') {
                if (i + 1 >= last.size() || last[i + 1] != '.')
                    return false;
                ++i;
            } else if (c != '.') {
                return false;
            }
        }
        return wildcard;
    }

    bool deletes_recursively_or_by_folder(CommandForm const& form)
    {
        bool const recursive = any_option(form, [](std::string_view option) {
            return short_cluster_has(option, "rR") || long_option(option, "--recursive", 3);
        });
        if (recursive)
            return true;
        auto first = form.globs.begin() + (form.program_is_glob && !form.globs.empty() ? 1 : 0);
        return std::any_of(first, form.globs.end(), [](std::string const& glob) { return names_a_whole_folder(glob); });
    }

    bool tar_removes(CommandForm const& form)
    {
        return any_option(form, [](std::string_view option) {
            return long_option(option, "--remove-files", 5) || long_option(option, "--recursive-unlink", 10);
        });
    }

    bool zip_removes(CommandForm const& form)
    {
        return any_option(form,
            [](std::string_view option) { return short_cluster_has(option, "m") || long_option(option, "--move", 4); });
    }

    bool seven_zip_removes(CommandForm const& form)
    {
        return any_option(form, [](std::string_view option) { return option == "-sdel"; });
    }

    bool syncs_with_deletion(CommandForm const& form)
    {
        return any_option(form, [](std::string_view option) {
            return option.starts_with("--del") || option.starts_with("--remove-source-files")
                || option.starts_with("--remove-sent-files");
        });
    }

    enum class LastComponent : uint8_t {
        // The name itself is moved (a source): a link there is not followed.
        Kept,
        // Whatever the name leads to (a destination folder): a link there is followed.
        Followed,
    };

    // Where a word of the command points: "~" and the home variable expanded, taken
    // against the working folder, and the links of its longest existing part resolved.
    std::string place_of(std::string_view word, std::string_view cwd, LastComponent last)
    {
        std::string text(word);
        for (std::string_view prefix : { "~", "$HOME", "${HOME}" }) {
            if (word.starts_with(prefix) && (word.size() == prefix.size() || word[prefix.size()] == '/')) {
                text = paths::home_dir().string() + std::string(word.substr(prefix.size()));
                break;
            }
        }
        std::string lexical = path_resolve(cwd, text);
        std::string rest;
        if (last == LastComponent::Kept && lexical != "/") {
            auto slash = lexical.rfind('/');
            rest = lexical.substr(slash);
            lexical = slash == 0 ? "/" : lexical.substr(0, slash);
        }
        if (lexical.size() > PATH_MAX)
            return lexical + rest;
        // Up from the full path to the first part that exists; the missing names after it
        // are kept as written.
        while (true) {
            if (auto real = resolved_path(lexical))
                return (*real == "/" && !rest.empty() ? std::string() : *real) + rest;
            if (lexical == "/")
                return lexical + rest;
            auto slash = lexical.rfind('/');
            rest = lexical.substr(slash) + rest;
            lexical = slash == 0 ? "/" : lexical.substr(0, slash);
        }
    }

    bool is_within(std::string_view path, std::string_view folder)
    {
        if (folder == "/")
            return true;
        return path == folder
            || (path.starts_with(folder) && path.size() > folder.size() && path[folder.size()] == '/');
    }

    // mv's operands and its -t/--target-directory folder; the options' own values
    // (-S suffix) are no operands.
    bool moves_out_of(CommandForm const& form, std::string_view cwd)
    {
        std::vector<std::string_view> operands;
        std::optional<std::string_view> target;
        bool options_end = false;
        auto const& words = form.words;
        for (size_t i = 1; i < words.size(); ++i) {
            std::string_view word = words[i];
            if (options_end || word.size() < 2 || word[0] != '-') {
                operands.push_back(word);
                continue;
            }
            if (word == "--") {
                options_end = true;
                continue;
            }
            if (word.starts_with("--")) {
                bool const is_target = long_option(word, "--target-directory", 4);
                bool const takes_value = is_target || long_option(word, "--suffix", 4);
                std::optional<std::string_view> value;
                if (auto equals = word.find('='); equals != std::string_view::npos)
                    value = word.substr(equals + 1);
                else if (takes_value && i + 1 < words.size())
                    value = words[++i];
                if (is_target && value)
                    target = value;
                continue;
            }
            for (size_t at = 1; at < word.size(); ++at) {
                if (word[at] != 't' && word[at] != 'S')
                    continue;
                std::optional<std::string_view> value;
                if (at + 1 < word.size())
                    value = word.substr(at + 1);
                else if (i + 1 < words.size())
                    value = words[++i];
                if (word[at] == 't' && value)
                    target = value;
                break;
            }
        }
        if (!target) {
            if (operands.size() < 2)
                return false;
            target = operands.back();
            operands.pop_back();
        }
        if (operands.empty())
            return false;
        std::string const folder = resolved_path(path_resolve(cwd, ".")).value_or(path_resolve(cwd, "."));
        if (is_within(place_of(*target, cwd, LastComponent::Followed), folder))
            return false;
        return std::any_of(operands.begin(), operands.end(),
            [&](std::string_view source) { return is_within(place_of(source, cwd, LastComponent::Kept), folder); });
    }

    // git checkout and git restore of paths put the committed text over the working
    // files: uncommitted changes are gone, as with git reset --hard.
    bool discards_changes(CommandForm const& form)
    {
        auto const& words = form.words;
        if (words.size() < 2)
            return false;
        auto const& subcommand = words[1];
        if (subcommand == "checkout" || subcommand == "switch") {
            for (size_t i = 2; i < words.size(); ++i) {
                std::string_view word = words[i];
                if (word == "-f" || word == "--force" || word == "--discard-changes" || word == "-p"
                    || word == "--patch")
                    return true;
                if (subcommand == "switch")
                    continue;
                // Paths after "--", or operands that can only be paths.
                if (word == "--")
                    return i + 1 < words.size();
                if (word == "." || word.starts_with(":/") || word.starts_with("./") || word.ends_with("/")
                    || word.find_first_of("*?[") != std::string_view::npos)
                    return true;
            }
            return false;
        }
        if (subcommand == "restore") {
            // Only --staged (without --worktree) leaves the working files as they are.
            bool staged = false;
            bool worktree = false;
            bool paths = false;
            for (size_t i = 2; i < words.size(); ++i) {
                std::string_view word = words[i];
                staged |= word == "--staged" || (short_cluster_has(word, "S") && !word.starts_with("--"));
                worktree |= word == "--worktree" || (short_cluster_has(word, "W") && !word.starts_with("--"));
                paths |= !(word.size() > 1 && word[0] == '-') || word == "--pathspec-from-file"
                    || word.starts_with("--pathspec-from-file=");
            }
            return paths && (worktree || !staged);
        }
        return false;
    }

    // git config writing to the user's or the system's configuration (or a file it
    // names): every later git reads it, and no setting the shell tool gives git outranks
    // what the user's own configuration sets.
    bool writes_outside_configuration(CommandForm const& form)
    {
        auto const& words = form.words;
        if (words.size() < 3 || words[1] != "config")
            return false;
        bool outside = false;
        bool writes = false;
        size_t operands = 0;
        for (size_t i = 2; i < words.size(); ++i) {
            std::string_view word = words[i];
            if (word == "--global" || word == "--system" || word == "--file" || word == "-f"
                || word.starts_with("--file=")) {
                outside = true;
                if (word == "--file" || word == "-f")
                    ++i;
                continue;
            }
            if (one_of(word,
                    { "--add", "--replace-all", "--unset", "--unset-all", "--rename-section", "--remove-section",
                        "--edit", "-e" })) {
                writes = true;
                continue;
            }
            if (word.size() > 1 && word[0] == '-') {
                if (one_of(word,
                        { "--get", "--get-all", "--get-regexp", "--get-urlmatch", "--get-color", "--get-colorbool",
                            "--list", "-l", "--blob" }))
                    return false;
                // Their value, written apart, is no operand.
                if (one_of(word, { "--type", "--default", "--comment" }))
                    ++i;
                continue;
            }
            if (operands == 0 && one_of(word, { "get", "list" }))
                return false;
            // git config set/unset/edit/… names its action first.
            if (operands == 0 && one_of(word, { "set", "unset", "rename-section", "remove-section", "edit", "--add" }))
                writes = true;
            ++operands;
        }
        return outside && (writes || operands >= 2);
    }

    bool form_loses_data(CommandForm const& form, std::string_view cwd)
    {
        if (form.words.empty())
            return false;
        switch (program_facts(form.words.front()).deletes) {
        case Deletes::Nothing:
        case Deletes::EmptyFolders:
            return false;
        case Deletes::Always:
            return true;
        case Deletes::RecursivelyOrByFolder:
            return deletes_recursively_or_by_folder(form);
        case Deletes::WhenSyncing:
            return syncs_with_deletion(form);
        case Deletes::WhenArchivingTar:
            return tar_removes(form);
        case Deletes::WhenArchivingZip:
            return zip_removes(form);
        case Deletes::WhenArchiving7z:
            return seven_zip_removes(form);
        case Deletes::WhenMovingOut:
            return moves_out_of(form, cwd);
        case Deletes::Git:
            return discards_changes(form) || writes_outside_configuration(form);
        }
        return false;
    }

} // namespace

bool loses_data(std::vector<CommandForm> const& forms, std::string_view cwd)
{
    return std::any_of(forms.begin(), forms.end(), [&](CommandForm const& form) { return form_loses_data(form, cwd); });
}

} // namespace zephrin::agent
