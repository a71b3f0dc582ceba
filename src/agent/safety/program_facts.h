#pragma once

#include <cstdint>
#include <span>
#include <string_view>

// What the shell rules know of the programs a command line may run, in one table: every
// rule that treats a program by its name asks here, so a program added to the table is
// judged alike by the reader, the hard blocks, the deletion rule, the tree reads and the
// consent question. A program the table does not name has no facts: each rule takes it
// as the plain command it is. Pure; any thread.
namespace zephrin::agent {

// How a program starts the code it is given.
enum class Launches : uint8_t {
    Nothing,
    // A shell: `-c` scripts, a stream on its input and the files it sources are lines
    // the reader follows.
    Shell,
    // An interpreter of another language, whose scripts the reader cannot follow.
    Interpreter,
    // awk, whose programs may start commands through system() and pipes.
    Awk,
    // A wrapper: it runs the command that follows its own options (and, for some, an
    // operand such as a duration or a folder) as that command would run alone.
    Wrapper,
    // Its operands, joined, are a line (eval).
    Eval,
    // The file it names is read as a script of the line (source, .).
    Source,
    // Its first operand is a line run on a signal (trap).
    Trap,
    // Its operands, joined, are a line run again and again (watch).
    Watch,
    // The line of its -c option, or the command after its options (script, su, runuser,
    // flock).
    CommandOption,
    // The commands of its -exec, -execdir, -ok and -okdir, and its -delete (find).
    Find,
    // Its command with the words of its input (xargs).
    Xargs,
    // The commands of its e command and flag (sed).
    Sed,
    // Its aliases, hooks and the subcommands that run a command (git).
    Git,
};

// How a program destroys data, if it does.
enum class Deletes : uint8_t {
    Nothing,
    // Whatever it is given, whatever its options say: shred, srm and wipe overwrite the
    // data itself, and unlink has none of rm's guards (it never stops at a
    // write-protected file and takes no option).
    Always,
    // A tree with its recursive options or every name of a folder by a pattern (rm).
    RecursivelyOrByFolder,
    // Empty folders only, which hold no data (rmdir).
    EmptyFolders,
    // With its options that delete at the destination or remove the sources (rsync).
    WhenSyncing,
    // With its options that remove the files after archiving them (tar, zip, 7z).
    WhenArchivingTar,
    WhenArchivingZip,
    WhenArchiving7z,
    // What it moves out of the working folder (mv).
    WhenMovingOut,
    // With its subcommands that put the committed text over uncommitted changes or
    // write a configuration outside the repository (git).
    Git,
};

// How a program reads every file below the folders it is given, if it can: the reader
// of its own options that tells whether it does.
enum class ReadsTree : uint8_t {
    Never,
    Grep,
    Searcher,
    Tar,
    Cp,
    Rsync,
    Scp,
    Zip,
    SevenZip,
    Compressor,
    Diff,
    GitGrep,
};

// Whether a program runs another as an administrator.
enum class Elevates : uint8_t {
    Never,
    Always,
    // Only where it starts a command ("su"), since the word is common in other texts.
    AsCommand,
    // Where its row's `elevating_words` follow it on its line: PowerShell's Start-Process
    // with the runas verb, AppleScript told to run with administrator privileges. Each
    // has a refusal of its own.
    WithRunAsVerb,
    WithAdministratorPrivileges,
};

// How a program reaches the network, and what it sends there. Subcommands are words
// after the program's name; one of several words ("pr create") is written with single
// blanks between them.
struct NetworkReach {
    // It reaches the network whatever its words: a downloader or a remote shell.
    bool always = false;
    // Any subcommand does: every operation of a system package manager may fetch.
    bool any_subcommand = false;
    // The subcommands that fetch or send (git fetch, npm install)…
    std::span<std::string_view const> subcommands {};
    // … and those that publish what is here (git push, npm publish), which reach the
    // network as well.
    std::span<std::string_view const> publishing {};
    // It sends data off the device whatever its options (scp, rsync), or with one of
    // these options (a request body or an upload of curl's).
    bool uploads = false;
    std::span<std::string_view const> upload_options {};
};

// How an interpreter is given a script on its command line rather than in a file, which
// the reader cannot follow.
struct InlineScript {
    // Letters any of which in a cluster of short options gives it ("-c", "-Ic").
    std::string_view letters {};
    // Whole option words that give it, and starts of option words ("--eval=").
    std::span<std::string_view const> words {};
    std::span<std::string_view const> prefixes {};
    // An option that runs a module instead ("-m"): what follows is no script.
    std::string_view module_option {};
    // A subcommand that takes the script ("deno eval").
    std::string_view subcommand {};
};

struct ProgramFacts {
    std::string_view name {};
    // The name starts a family ("python" for python3.11, "perl" for perl5.36).
    bool family = false;
    Launches launches = Launches::Nothing;
    Deletes deletes = Deletes::Nothing;
    ReadsTree reads_tree = ReadsTree::Never;
    Elevates elevates = Elevates::Never;
    std::string_view elevating_words {};
    NetworkReach network {};
    // What follows its name where it destroys as a forced recursive deletion does, for
    // the check of the line's text ahead of its reading: a blank stands for one or more
    // white-space characters and `\S` for one that is not; the rest is a regular
    // expression matched without regard to letter case ("rm" with -r and -f, "format"
    // with a drive letter).
    std::string_view destroys_when {};
    // It shows what the files it is given hold (cat, less, grep, …): a .env file named on
    // its line is read.
    bool shows_files = false;
    // Run on a file, it shows nothing of what the file holds: it names it, looks at its
    // metadata, counts or digests it, or changes its mode.
    bool shows_no_content = false;
    // It only names the files among its words, without reading them (echo, ls, rm, …).
    bool only_names_files = false;
    // It makes another name for the files it is given: a copy or a link (cp, ln, …).
    bool copies_files = false;
    // A wrapper's short options whose value is the next word, and how many operands come
    // before the command it runs.
    std::string_view wrapper_value_options {};
    uint8_t wrapper_operands = 0;
    // An interpreter's options that give it a script.
    InlineScript inline_script {};
};

// The facts of a program by its name as the command runs it (its last path component,
// letter case as written); a program the table does not name gets the empty facts.
ProgramFacts const& program_facts(std::string_view name);

// Every row, for the tests that hold each rule to the table.
std::span<ProgramFacts const> program_table();

// It reaches the network with some of its words, publishing included.
inline bool reaches_network(ProgramFacts const& facts)
{
    auto const& network = facts.network;
    return network.always || network.any_subcommand || !network.subcommands.empty() || !network.publishing.empty();
}

// A program that removes the files it is given (rm, rmdir, unlink, shred, srm, wipe):
// run by find on each path, it reads as a recursive deletion of find's folders.
inline bool removes_files(ProgramFacts const& facts)
{
    return facts.deletes == Deletes::Always || facts.deletes == Deletes::RecursivelyOrByFolder
        || facts.deletes == Deletes::EmptyFolders;
}

} // namespace zephrin::agent
