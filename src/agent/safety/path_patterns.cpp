/*
 * Finds the existing paths a shell word names. A pattern is cut at its slashes and matched one
 * component at a time, starting from the root folder or the working folder: plain components are
 * joined on without a listing, those with wildcards become an RE2 expression put to the names in
 * the folder, and `**` descends through folders. One Walk record goes by reference through the
 * whole recursion, carrying the options, the paths found and the running count that can end it. A
 * second entry point reads the word as a plain path, wildcards included, and resolves that.
 */
#include "agent/safety/path_patterns.h"
#include "agent/safety/folder_reads.h"

#include "base/files/paths.h"
#include "base/text/ascii.h"

#include <re2/re2.h>

#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fmt/format.h>
#include <memory>
#include <sys/stat.h>

namespace zephrin::agent {

namespace {

    // Bounds on one pattern's walk: a pattern over a large tree (node_modules/**) is not
    // followed to its end, and the caller learns that the answer is incomplete.
    constexpr size_t MAX_ENTRIES = 20000;
    constexpr size_t MAX_MATCHES = 1024;
    // How many folders deep `**` may go along one path. It also ends loops made by links, since
    // `**` enters linked folders.
    constexpr int MAX_FOLDER_RUN = 8;
    constexpr size_t MAX_PATTERN = 4096;

    // Decides whether a component needs a folder listing. A backslash hides the character after
    // it, so `\*` is plain, while `@`, `!` and `+` count only in front of a parenthesis.
    bool has_magic(std::string_view component)
    {
        for (size_t i = 0; i < component.size(); ++i) {
            char c = component[i];
            if (c == '\\') {
                ++i;
                continue;
            }
            if (c == '*' || c == '?' || c == '[')
                return true;
            if (i + 1 < component.size() && component[i + 1] == '('
                && std::string_view("@!+").find(c) != std::string_view::npos)
                return true;
        }
        return false;
    }

    // Writing every literal byte as a hex escape, "." as `\x{2e}`, keeps it from acting as an RE2
    // operator. The number stands for the byte itself only because the matcher reads Latin-1.
    void append_byte(std::string& regex, char c)
    {
        regex += fmt::format("\\x{{{:02x}}}", static_cast<unsigned char>(c));
    }

    // One component of a shell pattern as an RE2 expression over bytes, so a pattern the
    // model writes is matched in linear time. An extended pattern !(…) matches any name
    // here, more than the shell would: the answer only serves to find what a word may name.
    std::string pattern_regex(std::string_view pattern)
    {
        // For example ".en?" becomes `\x{2e}\x{65}\x{6e}.`; there are no anchors, as the caller
        // asks for a full match.
        std::string regex;
        // The open groups' leading characters, innermost last. The shell writes the operator
        // before the group and RE2 after it, so it is kept until the closing parenthesis: "+(a|b)"
        // gives `(?:a|b)+` with the letters in hex.
        std::vector<char> groups;
        for (size_t i = 0; i < pattern.size(); ++i) {
            char c = pattern[i];
            // Tested before the plain wildcards, or the "*" of "*(a)" would be taken as `.*`.
            bool const opens = i + 1 < pattern.size() && pattern[i + 1] == '('
                && std::string_view("@!+*?").find(c) != std::string_view::npos;
            if (opens) {
                groups.push_back(c);
                regex += c == '!' ? "(?:.*|(?:" : "(?:";
                ++i;
            } else if (c == ')' && !groups.empty()) {
                char kind = groups.back();
                groups.pop_back();
                regex += kind == '!' ? "))" : ")";
                if (kind == '?' || kind == '*' || kind == '+')
                    regex += kind;
            } else if (c == '|' && !groups.empty()) {
                regex += '|';
            } else if (c == '\\' && i + 1 < pattern.size()) {
                append_byte(regex, pattern[++i]);
            } else if (c == '*') {
                regex += ".*";
            } else if (c == '?') {
                regex += '.';
            } else if (c == '[') {
                size_t end = i + 1;
                // A "]" directly after the opening bracket or its negation is a member of the set,
                // not its end, as in "[]a]".
                if (end < pattern.size() && (pattern[end] == '!' || pattern[end] == '^'))
                    ++end;
                if (end < pattern.size() && pattern[end] == ']')
                    ++end;
                while (end < pattern.size() && pattern[end] != ']')
                    ++end;
                // A bracket that never closes is an ordinary character, and reading goes on right
                // after it.
                if (end >= pattern.size()) {
                    append_byte(regex, c);
                    continue;
                }
                regex += '[';
                size_t at = i + 1;
                if (pattern[at] == '!' || pattern[at] == '^') {
                    regex += '^';
                    ++at;
                }
                for (; at < end; ++at) {
                    // Between two members the dash is left bare to form a range: "[!a-c]" gives
                    // `[^\x{61}-\x{63}]`. As the last member, as in "[a-]", it is written as a
                    // byte.
                    if (pattern[at] == '-' && at > i + 1 && at + 1 < end) {
                        regex += '-';
                    } else if (pattern.substr(at).starts_with("[:")) {
                        // A named class ([:alpha:]) is any byte here.
                        regex += "\\x00-\\x{ff}";
                        auto close = pattern.find(":]", at);
                        at = close == std::string_view::npos || close >= end ? end - 1 : close + 1;
                    } else {
                        append_byte(regex, pattern[at]);
                    }
                }
                regex += ']';
                i = end;
            } else {
                append_byte(regex, c);
            }
        }
        // Groups still open at the end are closed so that the expression parses; they get no
        // repeat operator.
        for (; !groups.empty(); groups.pop_back())
            regex += groups.back() == '!' ? "))" : ")";
        return regex;
    }

    std::string unescape(std::string_view component)
    {
        std::string plain;
        for (size_t i = 0; i < component.size(); ++i) {
            if (component[i] == '\\' && i + 1 < component.size())
                ++i;
            plain += component[i];
        }
        return plain;
    }

    struct Walk {
        PatternOptions options;
        PatternMatches found;
        // Counted over the whole walk, not per folder, so many small folders use up the bound as
        // one large folder does.
        size_t entries = 0;
    };

    // Calls `visit` with each entry of the folder other than "." and ".."; false once the
    // walk's bounds are passed.
    template<typename Visit> bool each_entry(std::string const& folder, Walk& walk, Visit visit)
    {
        // A folder that cannot be opened gives no entries and the walk goes on. This is also how a
        // file matched in the middle of a pattern drops out.
        auto dir = open_folder(folder.empty() ? std::string("/") : folder);
        if (!dir)
            return true;
        while (dirent* entry = ::readdir(dir.get())) {
            std::string_view name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            if (++walk.entries > MAX_ENTRIES || walk.found.paths.size() >= MAX_MATCHES) {
                walk.found.complete = false;
                return false;
            }
            if (!visit(name, entry->d_type))
                return false;
        }
        return true;
    }

    // The type from the listing settles most entries without a system call. Links and unknown
    // types need stat, which follows the link, so a link to a folder counts as one.
    bool is_folder(std::string const& path, unsigned char type)
    {
        if (type == DT_DIR)
            return true;
        if (type != DT_UNKNOWN && type != DT_LNK)
            return false;
        struct stat info { };
        return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    }

    // Matches the components from `index` on below `base`. False means the whole walk stops, so
    // each level must hand it up at once. With two `**` in a pattern the same path can be reached
    // in several ways and is then listed more than once.
    bool match_from(
        std::string const& base, std::vector<std::string> const& components, size_t index, Walk& walk, int folder_run)
    {
        if (index == components.size()) {
            struct stat info { };
            // Literal components were joined unchecked, so existence is tested here. lstat does
            // not follow a final link, so a dangling one still counts as a match.
            if (::lstat(base.empty() ? "/" : base.c_str(), &info) == 0)
                walk.found.paths.push_back(base.empty() ? "/" : base);
            return true;
        }
        auto const& component = components[index];
        if (component == "**") {
            if (!match_from(base, components, index + 1, walk, folder_run))
                return false;
            // At the eighth folder down the rest of the pattern has just been tried, but the
            // folder is not listed; the walk ends there as incomplete.
            if (folder_run >= MAX_FOLDER_RUN) {
                walk.found.complete = false;
                return false;
            }
            return each_entry(base, walk, [&](std::string_view name, unsigned char type) {
                if (name.front() == '.' && !walk.options.dot_globs)
                    return true;
                auto path = path_in(base, name);
                if (!is_folder(path, type))
                    return true;
                return match_from(path, components, index, walk, folder_run + 1);
            });
        }
        // No listing is spent here, so a long literal path costs nothing against the entry bound.
        // `fold_case` has no effect on such a component; the file system decides about case.
        if (!has_magic(component))
            return match_from(path_in(base, unescape(component)), components, index + 1, walk, folder_run);
        RE2::Options options;
        // Names are bytes and need not be valid UTF-8; Latin-1 lets any byte match as one
        // character. `dot_nl` lets wildcards cover a line feed, which a file name may hold.
        options.set_encoding(RE2::Options::EncodingLatin1);
        options.set_case_sensitive(!walk.options.fold_case);
        options.set_dot_nl(true);
        options.set_log_errors(false);
        RE2 const matcher(pattern_regex(component), options);
        if (!matcher.ok())
            return true;
        // A name that starts with a dot is matched only by a pattern that starts with one.
        bool const explicit_dot = component.starts_with('.') || component.starts_with("\\.");
        return each_entry(base, walk, [&](std::string_view name, unsigned char) {
            if (name.front() == '.' && !explicit_dot && !walk.options.dot_globs)
                return true;
            if (!RE2::FullMatch(re2::StringPiece(name.data(), name.size()), matcher))
                return true;
            return match_from(path_in(base, name), components, index + 1, walk, folder_run);
        });
    }

    std::string home_folder() { return paths::home_dir().string(); }

    // The word with a leading "~", "$HOME" or "${HOME}" replaced by the home folder.
    std::string with_home(std::string_view word)
    {
        // The prefix must be the whole word or be followed by a slash, so "~/x" is expanded, while
        // "~name" and "$HOMEX" stay as written.
        for (std::string_view prefix : { "~", "$HOME", "${HOME}" }) {
            if (word.starts_with(prefix) && (word.size() == prefix.size() || word[prefix.size()] == '/'))
                return home_folder() + std::string(word.substr(prefix.size()));
        }
        return std::string(word);
    }

} // namespace

PatternMatches expand_path_pattern(std::string_view pattern, std::string_view cwd, PatternOptions const& options)
{
    Walk walk;
    walk.options = options;
    if (pattern.empty() || pattern.size() > MAX_PATTERN || pattern.find('\0') != std::string_view::npos) {
        // An empty pattern or one with a null byte can name no file, so finding nothing is a
        // complete answer; for an overlong one it is not.
        walk.found.complete = pattern.size() <= MAX_PATTERN;
        return walk.found;
    }
    std::string full = with_home(pattern);
    // The walk joins names to the base as it goes down: an absolute pattern starts at the
    // root folder, not at an empty base that would make every path relative.
    std::string base = "/";
    if (!full.starts_with('/')) {
        if (cwd.empty())
            return walk.found;
        base = std::string(cwd);
    }
    // Empty parts are dropped, so "/etc//x/" gives "etc" and "x", and "/" gives no components and
    // matches the root folder itself.
    std::vector<std::string> components;
    for (auto component : ascii::split_non_empty(full, '/'))
        components.emplace_back(component);
    match_from(base, components, 0, walk, 0);
    return walk.found;
}

// Backslashes and wildcards are taken literally here. A relative word without a working folder
// gives no answer, rather than one based on the process's own folder.
std::optional<std::string> resolve_named_path(std::string_view word, std::string_view cwd)
{
    if (word.empty() || word.size() > PATH_MAX || word.find('\0') != std::string_view::npos)
        return std::nullopt;
    std::string path = with_home(word);
    if (!path.starts_with('/')) {
        if (cwd.empty())
            return std::nullopt;
        path = path_in(std::string(cwd), path);
    }
    return resolved_path(path);
}

} // namespace zephrin::agent
