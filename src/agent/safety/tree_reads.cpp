/*
 * Turns a command's words into the folders it would read whole, and walks such a folder until a
 * predicate accepts an entry. `tree_read_of` picks one reader by the program's facts; the reader
 * has `parse` sort the words by that program's option syntax, gives none when the words ask for no
 * tree read, and otherwise shapes the operands into roots. Paths that find supplies take
 * precedence over those readers. `find_in_tree` is a separate step on one folder at a time: it
 * resolves no `TreeRoot`, so its caller joins path and base first. The only state carried from one
 * walk to the next is the caller's `TreeBudget`.
 */
#include "agent/safety/tree_reads.h"
#include "agent/safety/command_reader.h"
#include "agent/safety/folder_reads.h"
#include "agent/safety/program_facts.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <deque>
#include <dirent.h>
#include <initializer_list>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <utility>

namespace zephrin::agent {

namespace {

    using command_reading::one_of;

    // Folders nested deeper than this are not entered; a walk that meets one is
    // incomplete.
    constexpr size_t MAX_DEPTH = 32;

    // A program's arguments as getopt reads them: bundles of short options, options
    // with a value glued or in the next word, long options with "=" or the next word,
    // "--" ending the options, and options after operands.
    struct Arguments {
        // Letters of the options that took no value, in the order met and with duplicates kept. A
        // letter listed in `Syntax::short_values` never lands here, so `has_short` cannot find it.
        std::string shorts;
        // One entry for each use of a short option that found its value, so a repeated option
        // keeps all its values.
        std::vector<std::pair<char, std::string>> short_values;
        // Names without the leading dashes. An option that wants a value but is the last word
        // lands here too.
        std::vector<std::string> longs;
        std::vector<std::pair<std::string, std::string>> long_values;
        // Each operand carries the folder in force when it was met, not the one in force at the
        // end of the line.
        std::vector<TreeRoot> operands;

        // True when at least one of `letters` was given, so "rR" asks for -r or -R.
        bool has_short(std::string_view letters) const { return shorts.find_first_of(letters) != std::string::npos; }
        // Looks in both lists, so an option counts whether or not it carried a value: "files-from"
        // is found for "--files-from=list" as well as for a bare "--files-from".
        bool has_long(std::initializer_list<std::string_view> names) const
        {
            return std::any_of(longs.begin(), longs.end(), [&](std::string const& name) { return one_of(name, names); })
                || std::any_of(long_values.begin(), long_values.end(),
                    [&](auto const& option) { return one_of(option.first, names); });
        }
        bool has_value_of(char letter) const
        {
            return std::any_of(
                short_values.begin(), short_values.end(), [&](auto const& option) { return option.first == letter; });
        }
    };

    // Describes one program's options to `parse`. It holds views and an initializer list, which
    // does not own its elements, so it is to be used as a call argument or a local and not kept
    // beyond that scope.
    struct Syntax {
        // Short options whose value follows them.
        std::string_view short_values;
        // Long options that take a value from the next word when none follows "=".
        std::initializer_list<std::string_view> long_values;
        // tar: -C and --directory change the folder the operands after them are taken in.
        bool changes_folder = false;
    };

    // Reads the words from index `from` in one pass, the index also moving past each word taken as
    // a value. An option missing from `syntax` is taken as a flag, so the word after it is judged
    // on its own and may become an operand. That makes the two value lists decide which words
    // count as folders.
    Arguments parse(std::vector<std::string> const& words, size_t from, Syntax const& syntax)
    {
        Arguments out;
        std::string base;
        // Shared by glued and separate values, so "-C/srv" and "-C /srv" change the folder alike.
        // `base` takes its copy before the value is moved away.
        auto note_value = [&](char letter, std::string value) {
            if (syntax.changes_folder && letter == 'C')
                base = value;
            out.short_values.emplace_back(letter, std::move(value));
        };
        for (size_t i = from; i < words.size(); ++i) {
            auto const& word = words[i];
            // Must be tested before the long options, since "--" also starts with "--". Words
            // after it are operands even when they begin with a dash.
            if (word == "--") {
                for (++i; i < words.size(); ++i)
                    out.operands.push_back({ words[i], base });
                break;
            }
            if (word.starts_with("--")) {
                auto equals = word.find('=');
                // For "--file=x" the "=" is at index 6, so four characters from index 2 give
                // "file".
                std::string name = word.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
                // Optional rather than an empty string, so that "--label=" counts as an option
                // with an empty value and does not take the next word.
                std::optional<std::string> value;
                if (equals != std::string::npos)
                    value = word.substr(equals + 1);
                else if (one_of(name, syntax.long_values) && i + 1 < words.size())
                    value = words[++i];
                if (value) {
                    if (syntax.changes_folder && name == "directory")
                        base = *value;
                    out.long_values.emplace_back(std::move(name), std::move(*value));
                } else {
                    out.longs.push_back(std::move(name));
                }
                continue;
            }
            // The length test leaves a lone "-" to be an operand.
            if (word.size() > 1 && word[0] == '-') {
                // A bundle is read letter by letter until one takes a value; the rest of the word
                // is then that value. With grep's letters, "-rnA3" gives the flags r and n and the
                // value "3" for A, while "-rnA" takes the next word.
                for (size_t at = 1; at < word.size(); ++at) {
                    char const letter = word[at];
                    if (syntax.short_values.find(letter) == std::string_view::npos) {
                        out.shorts += letter;
                        continue;
                    }
                    if (at + 1 < word.size())
                        note_value(letter, word.substr(at + 1));
                    else if (i + 1 < words.size())
                        note_value(letter, words[++i]);
                    // Ends the bundle even when no word was left for the value; the option is then
                    // recorded nowhere.
                    break;
                }
                continue;
            }
            out.operands.push_back({ word, base });
        }
        return out;
    }

    // tar's first word may be a bundle of letters without a dash ("czf"), whose values
    // follow it in the order of their letters.
    Arguments parse_tar(std::vector<std::string> const& words)
    {
        Syntax const syntax { "fCTXbHKLNgVFI",
            { "file", "directory", "files-from", "exclude-from", "blocking-factor", "format", "starting-file",
                "tape-length", "newer", "after-date", "label", "info-script", "new-volume-script",
                "use-compress-program", "listed-incremental", "owner", "group", "mode", "mtime", "exclude", "transform",
                "xform", "record-size", "volno-file", "rsh-command", "to-command", "checkpoint-action", "level",
                "suffix", "quoting-style", "newer-mtime" },
            true };
        // Covers a missing first argument, an empty one and the dashed form; the words then need
        // no rewriting.
        if (words.size() < 2 || words[1].empty() || words[1][0] == '-')
            return parse(words, 1, syntax);
        // Rewrites the bundle as separate dashed options so that `parse` handles both forms. "tar
        // czf out.tgz src" becomes "tar -c -z -f out.tgz src", which leaves src as the only
        // operand.
        std::vector<std::string> rewritten { words[0] };
        size_t next = 2;
        for (char letter : words[1]) {
            rewritten.push_back(std::string("-") + letter);
            // `next` moves only for letters that take a value, which pairs the values with their
            // letters in order: in "cfC a.tar /srv x", f gets a.tar, C gets /srv, and x is an
            // operand taken in /srv.
            if (syntax.short_values.find(letter) != std::string_view::npos && next < words.size())
                rewritten.push_back(words[next++]);
        }
        rewritten.insert(rewritten.end(), words.begin() + static_cast<std::ptrdiff_t>(next), words.end());
        return parse(rewritten, 1, syntax);
    }

    std::vector<TreeRoot> operands_or_here(std::vector<TreeRoot> operands)
    {
        // With no path given, these commands work on the folder they run in.
        if (operands.empty())
            operands.push_back({ ".", {} });
        return operands;
    }

    // Search tools whose first operand is the pattern unless -e or -f gives it.
    std::vector<TreeRoot> searched(Arguments arguments, bool pattern_given)
    {
        // "grep -r key src" has the operands key and src, and only src is a root. "grep -r key" is
        // left with none and so reads the current folder.
        if (!pattern_given && !arguments.operands.empty())
            arguments.operands.erase(arguments.operands.begin());
        return operands_or_here(std::move(arguments.operands));
    }

    // Copies: every operand but the destination, unless a target folder option names it.
    std::vector<TreeRoot> sources(Arguments arguments, bool target_given)
    {
        // "cp -r a b dst" keeps a and b. In "cp -rt dst a b" the destination was taken as the
        // value of t, so all operands are sources and none may be dropped.
        if (!target_given && !arguments.operands.empty())
            arguments.operands.pop_back();
        return std::move(arguments.operands);
    }

    // Tells "host:path" from a local name by a colon that comes before the first slash.
    // "host:/data" has its colon at 4 and slash at 5, so it is remote; "./a:b" has its slash
    // first, so it is local. Without a slash `find` gives npos, which is larger than any index, so
    // a colon alone makes it remote.
    bool is_remote(std::string_view operand)
    {
        if (operand.starts_with("rsync://"))
            return true;
        auto colon = operand.find(':');
        return colon != std::string_view::npos && colon < operand.find('/');
    }

    // May leave no roots at all, when every source is on another host.
    std::vector<TreeRoot> local_only(std::vector<TreeRoot> roots)
    {
        std::erase_if(roots, [](TreeRoot const& root) { return is_remote(root.path); });
        return roots;
    }

    // Programs that, run by find on each path, show nothing of what the file holds, or
    // delete it (judged as a deletion).
    bool reads_no_content(ProgramFacts const& facts) { return facts.shows_no_content || removes_files(facts); }

    // Without recursion grep reads just the files it names, which is no tree read. Needs at least
    // one word in the form, as `tree_read_of` ensures for each reader.
    std::optional<TreeRead> grep_read(CommandForm const& form)
    {
        auto const& name = form.words.front();
        auto arguments = parse(form.words, 1,
            { "efmABCdD",
                { "regexp", "file", "max-count", "after-context", "before-context", "context", "directories", "devices",
                    "label", "include", "exclude", "exclude-dir", "exclude-from", "binary-files",
                    "group-separator" } });
        bool recursive = name == "rgrep" || arguments.has_short("rR")
            || arguments.has_long({ "recursive", "dereference-recursive" });
        // Recursion can also be asked for through a value: "-d recurse", "-drecurse" and
        // "--directories=recurse" all count.
        for (auto const& [letter, value] : arguments.short_values)
            recursive |= letter == 'd' && value == "recurse";
        for (auto const& [option, value] : arguments.long_values)
            recursive |= option == "directories" && value == "recurse";
        if (!recursive)
            return std::nullopt;
        // This and `pattern_given` are worked out first because `searched` takes `arguments` by
        // move, after which they could not be read from it.
        bool const follows = arguments.has_short("R") || arguments.has_long({ "dereference-recursive" });
        bool const pattern_given
            = arguments.has_value_of('e') || arguments.has_value_of('f') || arguments.has_long({ "regexp", "file" });
        return TreeRead { searched(std::move(arguments), pattern_given),
            follows ? TreeLinks::Follow : TreeLinks::Skip };
    }

    // ripgrep, the silver searcher and ack search the folder by default. Hidden files
    // are read here whatever the options say: an ignore file that lists one with "!",
    // a glob option or a configuration file makes them read such a file, and the line
    // itself may write any of those before the search runs.
    std::optional<TreeRead> searcher_read(CommandForm const& form)
    {
        // The letters differ by program: one that takes a value for rg may be a plain flag for the
        // others, and a wrong set would shift which word is taken for the pattern.
        auto arguments = parse(form.words, 1,
            { form.words.front() == "rg" ? "ABCdeEfgjmMrtT" : "ABCGm",
                { "regexp", "file", "after-context", "before-context", "context", "max-depth", "glob", "iglob", "type",
                    "type-not", "max-count", "max-columns", "replace", "threads", "encoding", "ignore-file",
                    "file-search-regex", "ignore-dir", "depth", "pager" } });
        // Lists of names and of file types read no file.
        if (arguments.has_long({ "type-list", "files" }))
            return std::nullopt;
        // For rg, f takes a value and so is never among the plain letters; it counts as following
        // links only for the other programs, where "-f key src" gives the flag f and the operands
        // key and src.
        bool const follows = arguments.has_short("Lf") || arguments.has_long({ "follow" });
        bool const pattern_given
            = arguments.has_value_of('e') || arguments.has_value_of('f') || arguments.has_long({ "regexp", "file" });
        return TreeRead { searched(std::move(arguments), pattern_given),
            follows ? TreeLinks::Follow : TreeLinks::Skip };
    }

    std::optional<TreeRead> tar_read(CommandForm const& form)
    {
        auto arguments = parse_tar(form.words);
        // Only creating, appending and updating read files into an archive; listing or extracting
        // gives none.
        if (!arguments.has_short("cru") && !arguments.has_long({ "create", "append", "update" }))
            return std::nullopt;
        // The archive's name is not among these, being the value of f or "--file".
        auto roots = std::move(arguments.operands);
        // A list of names read from a file or the input may name any file of the folder.
        if (arguments.has_value_of('T') || arguments.has_long({ "files-from" }))
            roots.push_back({ ".", {} });
        bool const follows = arguments.has_short("h") || arguments.has_long({ "dereference" });
        return TreeRead { std::move(roots), follows ? TreeLinks::Follow : TreeLinks::Skip };
    }

    std::optional<TreeRead> cp_read(CommandForm const& form)
    {
        auto arguments = parse(form.words, 1, { "tS", { "target-directory", "suffix" } });
        // A plain copy without one of these options does not descend into folders.
        if (!arguments.has_short("rRa") && !arguments.has_long({ "recursive", "archive" }))
            return std::nullopt;
        // Recursion alone does not make links count as followed; only these options do.
        bool const follows = arguments.has_short("L") || arguments.has_long({ "dereference" });
        bool const target = arguments.has_value_of('t') || arguments.has_long({ "target-directory" });
        return TreeRead { sources(std::move(arguments), target), follows ? TreeLinks::Follow : TreeLinks::Skip };
    }

    std::optional<TreeRead> rsync_read(CommandForm const& form)
    {
        // The long list matters most for values written as the next word: an option left out of it
        // would have its value counted as an operand, and so as a source.
        auto arguments = parse(form.words, 1,
            { "efTBM",
                { "rsh", "filter", "exclude", "include", "exclude-from", "include-from", "files-from", "temp-dir",
                    "block-size", "remote-option", "backup-dir", "suffix", "compare-dest", "copy-dest", "link-dest",
                    "partial-dir", "password-file", "log-file", "log-file-format", "chmod", "chown", "timeout",
                    "contimeout", "bwlimit", "max-size", "min-size", "max-delete", "modify-window", "port", "sockopts",
                    "out-format", "info", "debug", "iconv", "usermap", "groupmap", "protocol", "checksum-choice",
                    "compress-choice", "compress-level", "skip-compress", "outbuf", "address", "rsync-path",
                    "stop-after", "stop-at", "write-batch", "only-write-batch", "read-batch", "config" } });
        if (!arguments.has_short("ra") && !arguments.has_long({ "recursive", "archive" }))
            return std::nullopt;
        bool const follows = arguments.has_short("L") || arguments.has_long({ "copy-links" });
        // The destination is dropped before the remote paths are filtered. For "rsync -a src
        // host:/x" the other order would remove host:/x first and then drop src as if it were the
        // destination.
        return TreeRead { local_only(sources(std::move(arguments), false)),
            follows ? TreeLinks::Follow : TreeLinks::Skip };
    }

    std::optional<TreeRead> scp_read(CommandForm const& form)
    {
        // Without -r, scp copies single files, so there is no tree to read.
        auto arguments = parse(form.words, 1, { "cDFiJloPSX", {} });
        if (!arguments.has_short("r"))
            return std::nullopt;
        // scp follows the links it meets in a tree.
        return TreeRead { local_only(sources(std::move(arguments), false)), TreeLinks::Follow };
    }

    std::optional<TreeRead> zip_read(CommandForm const& form)
    {
        auto arguments = parse(form.words, 1, { "bnOPZs", { "temp-path", "suffixes", "output-file", "password" } });
        // The capital R picks files by pattern below the current folder, so its operands are
        // patterns and not paths.
        bool const by_patterns = arguments.has_short("R") || arguments.has_long({ "recurse-patterns" });
        if (!by_patterns && !arguments.has_short("r") && !arguments.has_long({ "recurse-paths" }))
            return std::nullopt;
        // zip stores what a link points to unless told to store the link.
        bool const stores_links = arguments.has_short("y") || arguments.has_long({ "symlinks" });
        auto roots = std::move(arguments.operands);
        // The first operand is the archive being written: "zip -r out.zip src" has the one root
        // src.
        if (!roots.empty())
            roots.erase(roots.begin());
        // Replaces whatever operands remain, since a pattern such as "*.c" names no folder to
        // walk.
        if (by_patterns)
            roots = { { ".", {} } };
        return TreeRead { std::move(roots), stores_links ? TreeLinks::Skip : TreeLinks::Follow };
    }

    std::optional<TreeRead> seven_zip_read(CommandForm const& form)
    {
        // No option takes a separate value here, so each word without a leading dash is an
        // operand.
        auto arguments = parse(form.words, 1, { "", {} });
        // Requires the "a" command and an archive name. The size test also keeps `begin() + 2`
        // below within the vector.
        if (arguments.operands.size() < 2 || arguments.operands.front().path != "a")
            return std::nullopt;
        // Skips the command and the archive. "7z a out.7z" has nothing after them, and the current
        // folder is then the root.
        std::vector<TreeRoot> roots(arguments.operands.begin() + 2, arguments.operands.end());
        return TreeRead { operands_or_here(std::move(roots)), TreeLinks::Follow };
    }

    std::optional<TreeRead> compressor_read(CommandForm const& form)
    {
        auto arguments = parse(form.words, 1, { "bpST", { "suffix", "processes", "threads" } });
        // Unless asked to recurse, a compressor handles just the files it is given.
        if (!arguments.has_short("r") && !arguments.has_long({ "recursive" }))
            return std::nullopt;
        return TreeRead { std::move(arguments.operands), TreeLinks::Skip };
    }

    std::optional<TreeRead> diff_read(CommandForm const& form)
    {
        auto arguments = parse(form.words, 1,
            { "CUFIxXSLD",
                { "context", "unified", "show-function-line", "ignore-matching-lines", "exclude", "exclude-from",
                    "starting-file", "label", "ifdef", "from-file", "to-file", "line-format", "width" } });
        if (!arguments.has_short("r") && !arguments.has_long({ "recursive" }))
            return std::nullopt;
        // Both sides of a comparison are read, so no operand is dropped, unlike in the copying
        // programs.
        auto roots = std::move(arguments.operands);
        // These two options name something to compare outside the operands, so their values become
        // roots as well.
        for (auto const& [option, value] : arguments.long_values) {
            if (option == "from-file" || option == "to-file")
                roots.push_back({ value, {} });
        }
        return TreeRead { std::move(roots), TreeLinks::Follow };
    }

    // git grep reads the work tree's files beyond those git tracks with these options.
    std::optional<TreeRead> git_grep_read(CommandForm const& form)
    {
        // The subcommand must be the second word. Parsing then starts at index 2, so that "grep"
        // itself is not taken for the pattern.
        if (form.words.size() < 2 || form.words[1] != "grep")
            return std::nullopt;
        auto arguments = parse(form.words, 2,
            { "efABCm", { "max-depth", "threads", "after-context", "before-context", "context", "max-count" } });
        // With neither option, git grep keeps to tracked files and is not counted as a tree read.
        if (!arguments.has_long({ "no-index", "untracked" }))
            return std::nullopt;
        bool const pattern_given = arguments.has_value_of('e') || arguments.has_value_of('f');
        return TreeRead { searched(std::move(arguments), pattern_given), TreeLinks::Skip };
    }

} // namespace

std::optional<TreeRead> tree_read_of(CommandForm const& form)
{
    // Guards `front()` here and in the readers called below.
    if (form.words.empty())
        return std::nullopt;
    auto const& facts = program_facts(form.words.front());
    // find hands the program paths from anywhere below its own, so those paths are the roots
    // whatever the program's options say. A program that shows no content or deletes files falls
    // through to the switch and is judged by its own words.
    if (!form.find_paths.empty() && !reads_no_content(facts)) {
        TreeRead read;
        for (auto const& path : form.find_paths)
            read.roots.push_back({ path, {} });
        // Unless find follows links itself it enters no linked folder, yet the program it runs
        // still opens the file a link points to.
        read.links = form.find_follows_links ? TreeLinks::Follow : TreeLinks::ReadTarget;
        return read;
    }
    switch (facts.reads_tree) {
    case ReadsTree::Never:
        return std::nullopt;
    case ReadsTree::Grep:
        return grep_read(form);
    case ReadsTree::Searcher:
        return searcher_read(form);
    case ReadsTree::Tar:
        return tar_read(form);
    case ReadsTree::Cp:
        return cp_read(form);
    case ReadsTree::Rsync:
        return rsync_read(form);
    case ReadsTree::Scp:
        return scp_read(form);
    case ReadsTree::Zip:
        return zip_read(form);
    case ReadsTree::SevenZip:
        return seven_zip_read(form);
    case ReadsTree::Compressor:
        return compressor_read(form);
    case ReadsTree::Diff:
        return diff_read(form);
    case ReadsTree::GitGrep:
        return git_grep_read(form);
    }
    // Each case above returns; this is reached only by a value outside the listed enumerators.
    return std::nullopt;
}

// Stops at the first of three ends: an accepted entry, a spent bound, or an empty queue. Only the
// last means the walk ran its course without a find. A `found` result leaves `complete` true
// though the rest was not looked at, so `found` is to be read first.
TreeWalkResult find_in_tree(std::string const& folder, TreeLinks links, TreeBudget& budget,
    std::function<bool(std::string const& path, std::string_view name)> const& is_credential)
{
    TreeWalkResult result;
    struct Pending {
        std::string path;
        size_t depth;
    };
    // Taking from the front and adding at the back gives the breadth-first order; the starting
    // folder has depth 0.
    std::deque<Pending> queue { { folder, 0 } };
    // Linked folders already entered, by device and inode, so a link loop ends.
    std::set<std::pair<dev_t, ino_t>> entered;
    // Records the starting folder too, so a link pointing back to it is not entered as a new
    // folder.
    if (struct stat info {}; ::stat(folder.c_str(), &info) == 0)
        entered.emplace(info.st_dev, info.st_ino);
    while (!queue.empty()) {
        Pending current = std::move(queue.front());
        queue.pop_front();
        auto dir = open_folder(current.path);
        // A folder that does not open is passed over and leaves `complete` unchanged.
        if (!dir)
            continue;
        while (dirent* entry = ::readdir(dir.get())) {
            std::string_view name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            // Tested only once a further entry exists, so a tree with exactly as many entries as
            // the budget has left still ends as complete. "." and ".." cost nothing.
            if (budget.entries == 0) {
                result.complete = false;
                return result;
            }
            --budget.entries;
            auto path = path_in(current.path, name);
            // Asked before the type is known, so folders and links are judged by their own names
            // as well as files.
            if (is_credential(path, name)) {
                result.found = std::move(path);
                return result;
            }
            unsigned char type = entry->d_type;
            // Some file systems do not report a type in the directory entry. `lstat` is used
            // because `stat` would look through a link and hide that it is one. Everything that is
            // neither folder nor link may count as a regular file, since the code below tells
            // apart only those two.
            if (type == DT_UNKNOWN) {
                struct stat info { };
                if (::lstat(path.c_str(), &info) != 0)
                    continue;
                type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISLNK(info.st_mode) ? DT_LNK : DT_REG;
            }
            if (type == DT_LNK) {
                if (links == TreeLinks::Skip)
                    continue;
                // The link's own name was judged above; this judges what it points to, so a
                // plainly named link to a matching file is still found. A link that gives no
                // resolved path is passed over.
                auto real = resolved_path(path);
                if (!real)
                    continue;
                // For "/srv/keys/id" the last slash is at 9 and the name is "id".
                auto slash = real->find_last_of('/');
                std::string_view real_name = std::string_view(*real).substr(slash == std::string::npos ? 0 : slash + 1);
                if (is_credential(*real, real_name)) {
                    // Reports the link as met in the tree, not its target.
                    result.found = std::move(path);
                    return result;
                }
                struct stat info { };
                // The order of the tests matters: `emplace` comes last, so only folders about to
                // be entered are recorded. It fails for a folder already recorded, so of two links
                // to the same folder only the first is entered, and a link to a folder above it
                // cannot repeat for ever.
                if (links != TreeLinks::Follow || ::stat(real->c_str(), &info) != 0 || !S_ISDIR(info.st_mode)
                    || !entered.emplace(info.st_dev, info.st_ino).second)
                    continue;
                type = DT_DIR;
            }
            if (type != DT_DIR)
                continue;
            // A folder at depth 32 is still read; a subfolder found in it would be at 33 and ends
            // the walk. In breadth-first order, all folders at lesser depths have been handled by
            // then.
            if (current.depth + 1 > MAX_DEPTH) {
                result.complete = false;
                return result;
            }
            // For a linked folder this queues the link's path, so paths found below it read as
            // they would from the starting folder. The depth counts links entered like plain
            // folders.
            queue.push_back({ std::move(path), current.depth + 1 });
        }
    }
    return result;
}

} // namespace zephrin::agent
