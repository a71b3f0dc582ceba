/*
 * Holds what is known about each program in one constant table and finds a program's row by name.
 * Small helpers set the few fields one kind of program needs and leave the rest at their defaults;
 * programs with an unusual mix are written out field by field. program_facts tries a hash index
 * built on the first call, then the rows that stand for a family of names, and last gives an empty
 * row. Callers get references into constant data, not copies, and apply their own rules to it.
 */
#include "agent/safety/program_facts.h"

#include <array>
#include <unordered_map>

namespace zephrin::agent {

namespace {

    // No inline_script is set: that field marks scripts the reader cannot follow, while a shell's
    // -c script is read as lines.
    constexpr ProgramFacts shell_row(std::string_view name) { return { .name = name, .launches = Launches::Shell }; }

    // The rows keep spans into these arrays, not copies, so the arrays have to stand at namespace
    // scope, where they last as long as the table.
    constexpr std::string_view EXPRESSION_WORDS[] = { "-e", "--expr" };
    constexpr std::string_view NODE_WORDS[] = { "-e", "--eval", "-p", "--print", "-pe" };
    // Catches the form with its value attached, such as --eval=1+1, which equals none of the whole
    // words.
    constexpr std::string_view NODE_PREFIXES[] = { "--eval=" };
    constexpr std::string_view PHP_WORDS[] = { "-r", "-b", "-e" };
    // These are starts of words: "-c" covers -command and "-e" covers -encodedcommand, along with
    // any other option that begins the same way.
    constexpr std::string_view POWERSHELL_PREFIXES[] = { "-c", "-e" };
    constexpr std::string_view GDB_WORDS[] = { "-ex", "-iex", "-x", "--eval-command", "-batch" };

    // Given as a letter so that a cluster counts too: "-Bc" holds c. After "-m", as in "python -m
    // pytest -c my.cfg", the -c belongs to the module and gives no script.
    constexpr InlineScript PYTHON_SCRIPT { .letters = "c", .module_option = "-m" };
    constexpr InlineScript PERL_SCRIPT { .letters = "eE" };
    constexpr InlineScript NODE_SCRIPT { .words = NODE_WORDS, .prefixes = NODE_PREFIXES };
    constexpr InlineScript PHP_SCRIPT { .words = PHP_WORDS };
    constexpr InlineScript POWERSHELL_SCRIPT { .prefixes = POWERSHELL_PREFIXES };
    constexpr InlineScript GDB_SCRIPT { .words = GDB_WORDS };
    constexpr InlineScript EXPRESSION_SCRIPT { .words = EXPRESSION_WORDS };
    constexpr InlineScript DENO_SCRIPT { .words = EXPRESSION_WORDS, .subcommand = "eval" };

    // The default script suits interpreters that take -e. `family` is off unless asked for,
    // because it matches by prefix: on for "r" it would claim "rustc", and on for "node" it would
    // claim "nodemon".
    constexpr ProgramFacts interpreter_row(
        std::string_view name, InlineScript script = EXPRESSION_SCRIPT, bool family = false)
    {
        return { .name = name, .family = family, .launches = Launches::Interpreter, .inline_script = script };
    }

    constexpr ProgramFacts awk_row(std::string_view name) { return { .name = name, .launches = Launches::Awk }; }

    // Records which words stand between the wrapper and its command. With "sk" and 1 for timeout,
    // "timeout -s KILL 10 rm x" gives KILL to -s and takes 10 as the operand, which leaves "rm x"
    // as the command.
    constexpr ProgramFacts wrapper_row(std::string_view name, std::string_view value_options = {}, uint8_t operands = 0)
    {
        return { .name = name,
            .launches = Launches::Wrapper,
            .wrapper_value_options = value_options,
            .wrapper_operands = operands };
    }

    constexpr ProgramFacts runner_row(std::string_view name, Launches launches)
    {
        return { .name = name, .launches = launches };
    }

    constexpr ProgramFacts launcher_row(std::string_view name, Elevates elevates = Elevates::Always)
    {
        return { .name = name, .elevates = elevates };
    }

    constexpr ProgramFacts deletion_row(std::string_view name, Deletes deletes)
    {
        return { .name = name, .deletes = deletes };
    }

    // Reading a tree and deleting share a helper because an archiver may remove what it has
    // packed: tar carries both, while diff keeps the default and deletes nothing.
    constexpr ProgramFacts tree_reader_row(
        std::string_view name, ReadsTree reads_tree, Deletes deletes = Deletes::Nothing)
    {
        return { .name = name, .deletes = deletes, .reads_tree = reads_tree };
    }

    // Changes its own copy of the row, so helpers can be nested: rsync starts as a tree reader
    // that deletes when syncing, then gains its network facts. The whole `network` field is
    // replaced, not merged.
    constexpr ProgramFacts with_network(ProgramFacts row, NetworkReach network)
    {
        row.network = network;
        return row;
    }

    constexpr ProgramFacts network_row(std::string_view name, NetworkReach network)
    {
        return { .name = name, .network = network };
    }

    // `deletes` stays Nothing, so these programs are known by the check of the line's text alone.
    // The pattern begins right after the name: the bare \b of mkfs asks only for the end of the
    // word, so "mkfs.ext4" matches and "mkfsx" does not, while format wants a drive, as in "format
    // c:".
    constexpr ProgramFacts destroyer_row(std::string_view name, std::string_view destroys_when)
    {
        return { .name = name, .destroys_when = destroys_when };
    }

    constexpr ProgramFacts shows_files_row(std::string_view name) { return { .name = name, .shows_files = true }; }

    constexpr std::string_view GIT_NETWORK[] = { "fetch", "pull", "clone" };
    constexpr std::string_view GIT_PUBLISHING[] = { "push" };
    constexpr std::string_view PACKAGE_NETWORK[] = { "install", "add" };
    constexpr std::string_view CARGO_NETWORK[] = { "install" };
    constexpr std::string_view PUBLISH[] = { "publish" };
    constexpr std::string_view DOCKER_NETWORK[] = { "pull", "login" };
    constexpr std::string_view DOCKER_PUBLISHING[] = { "push" };
    constexpr std::string_view BREW_NETWORK[] = { "install", "update" };
    constexpr std::string_view GH_PUBLISHING[] = { "pr create" };
    constexpr std::string_view CURL_UPLOADS[]
        = { "-d", "--data", "--data-binary", "--data-raw", "--data-urlencode", "-F", "--form", "-T", "--upload-file" };

    constexpr NetworkReach ALWAYS { .always = true };
    // `uploads` holds whatever the options are, so fetching a file with scp counts as sending too,
    // unlike curl, which needs one of its upload options.
    constexpr NetworkReach SENDS_FILES { .always = true, .uploads = true };
    constexpr NetworkReach PACKAGE_MANAGER { .any_subcommand = true };
    constexpr NetworkReach JS_PACKAGES { .subcommands = PACKAGE_NETWORK, .publishing = PUBLISH };

    // The two flags differ for a program that opens a file without showing it: wc reads its file
    // and gives only counts, so it has the first flag but not the second, while echo has both.
    constexpr ProgramFacts no_content_row(std::string_view name, bool only_names_files = false)
    {
        return { .name = name, .shows_no_content = true, .only_names_files = only_names_files };
    }

    constexpr ProgramFacts names_files_row(std::string_view name) { return { .name = name, .only_names_files = true }; }

    constexpr ProgramFacts copier_row(std::string_view name) { return { .name = name, .copies_files = true }; }

    // A program must have all its facts in a single row, since the name index keeps the first row
    // of a name and ignores later ones; git and grep are therefore written out. The fields of such
    // a row have to follow their order in ProgramFacts, as designated initialisers demand. In rm's
    // pattern each alternative wants both letters in one option word: "-rf" and "-rvf" match the
    // first, "-fr" the second, "-r" neither.
    constexpr auto PROGRAM_TABLE = std::to_array<ProgramFacts>({
        shell_row("bash"),
        shell_row("sh"),
        shell_row("zsh"),
        shell_row("dash"),
        shell_row("ksh"),
        shell_row("mksh"),
        shell_row("ash"),
        shell_row("yash"),
        shell_row("rbash"),
        shell_row("fish"),
        shell_row("csh"),
        shell_row("tcsh"),
        shell_row("ksh93"),
        shell_row("pdksh"),
        shell_row("posh"),

        interpreter_row("python", PYTHON_SCRIPT, true),
        interpreter_row("pypy", PYTHON_SCRIPT, true),
        interpreter_row("perl", PERL_SCRIPT, true),
        interpreter_row("ruby", PERL_SCRIPT, true),
        interpreter_row("php", PHP_SCRIPT, true),
        interpreter_row("lua", EXPRESSION_SCRIPT, true),
        interpreter_row("node", NODE_SCRIPT),
        interpreter_row("nodejs", NODE_SCRIPT),
        with_network(interpreter_row("bun", NODE_SCRIPT), JS_PACKAGES),
        interpreter_row("deno", DENO_SCRIPT),
        interpreter_row("rscript"),
        interpreter_row("r"),
        interpreter_row("pwsh", POWERSHELL_SCRIPT),
        interpreter_row("powershell", POWERSHELL_SCRIPT),
        { .name = "osascript",
            .launches = Launches::Interpreter,
            .elevates = Elevates::WithAdministratorPrivileges,
            .elevating_words = "with administrator privileges",
            .inline_script = EXPRESSION_SCRIPT },
        interpreter_row("tclsh"),
        interpreter_row("wish"),
        interpreter_row("jshell"),
        interpreter_row("irb"),
        interpreter_row("gdb", GDB_SCRIPT),

        { .name = "awk", .launches = Launches::Awk, .shows_files = true },
        awk_row("gawk"),
        awk_row("mawk"),
        awk_row("nawk"),
        awk_row("busybox-awk"),

        runner_row("eval", Launches::Eval),
        runner_row("source", Launches::Source),
        runner_row(".", Launches::Source),
        runner_row("trap", Launches::Trap),
        runner_row("watch", Launches::Watch),
        runner_row("script", Launches::CommandOption),
        runner_row("runuser", Launches::CommandOption),
        runner_row("flock", Launches::CommandOption),
        runner_row("find", Launches::Find),
        runner_row("xargs", Launches::Xargs),

        // env and command have readers of their own (env -S, command -v).
        wrapper_row("env", "uCS"),
        wrapper_row("command"),
        wrapper_row("builtin"),
        wrapper_row("exec", "a"),
        wrapper_row("nohup", "a"),
        wrapper_row("setsid", "a"),
        wrapper_row("busybox", "a"),
        wrapper_row("toybox", "a"),
        wrapper_row("coproc", "a"),
        wrapper_row("unbuffer", "a"),
        wrapper_row("unshare", "a"),
        wrapper_row("time", "fo"),
        // Both start their command with a service beside it: a key agent, a session bus.
        wrapper_row("ssh-agent", "aEOPt"),
        wrapper_row("dbus-run-session"),
        wrapper_row("nice", "nioecpP"),
        wrapper_row("stdbuf", "nioecpP"),
        wrapper_row("ionice", "nioecpP"),
        wrapper_row("strace", "oeEpPsSuaXbIn"),
        wrapper_row("ltrace", "oeEpPsSuaXbIn"),
        // The duration, priority, CPU mask or folder comes before the command.
        wrapper_row("timeout", "sk", 1),
        wrapper_row("chrt", "", 1),
        wrapper_row("taskset", "", 1),
        wrapper_row("chroot", "", 1),

        launcher_row("sudo"),
        launcher_row("doas"),
        launcher_row("pkexec"),
        launcher_row("runas"),
        launcher_row("runas.exe"),
        launcher_row("sudoedit"),
        launcher_row("run0"),
        { .name = "su", .launches = Launches::CommandOption, .elevates = Elevates::AsCommand },
        { .name = "start-process", .elevates = Elevates::WithRunAsVerb, .elevating_words = "-verb runas" },

        { .name = "rm",
            .deletes = Deletes::RecursivelyOrByFolder,
            .destroys_when = R"( (?:-\S*r\S*f|-\S*f\S*r))",
            .only_names_files = true },
        // "/s" is the recursive removal of Windows' rmdir; on Linux rmdir removes empty
        // folders only.
        { .name = "rmdir", .deletes = Deletes::EmptyFolders, .destroys_when = " /s" },
        deletion_row("unlink", Deletes::Always),
        deletion_row("shred", Deletes::Always),
        deletion_row("srm", Deletes::Always),
        deletion_row("wipe", Deletes::Always),
        { .name = "mv", .deletes = Deletes::WhenMovingOut, .copies_files = true },

        { .name = "grep", .reads_tree = ReadsTree::Grep, .shows_files = true },
        tree_reader_row("egrep", ReadsTree::Grep),
        tree_reader_row("fgrep", ReadsTree::Grep),
        tree_reader_row("rgrep", ReadsTree::Grep),
        tree_reader_row("ugrep", ReadsTree::Grep),
        tree_reader_row("ug", ReadsTree::Grep),
        tree_reader_row("rg", ReadsTree::Searcher),
        tree_reader_row("ag", ReadsTree::Searcher),
        tree_reader_row("ack", ReadsTree::Searcher),
        tree_reader_row("ack-grep", ReadsTree::Searcher),
        tree_reader_row("tar", ReadsTree::Tar, Deletes::WhenArchivingTar),
        tree_reader_row("bsdtar", ReadsTree::Tar, Deletes::WhenArchivingTar),
        { .name = "cp", .reads_tree = ReadsTree::Cp, .copies_files = true },
        with_network(tree_reader_row("rsync", ReadsTree::Rsync, Deletes::WhenSyncing), SENDS_FILES),
        with_network(tree_reader_row("scp", ReadsTree::Scp), SENDS_FILES),
        tree_reader_row("zip", ReadsTree::Zip, Deletes::WhenArchivingZip),
        tree_reader_row("7z", ReadsTree::SevenZip, Deletes::WhenArchiving7z),
        tree_reader_row("7za", ReadsTree::SevenZip, Deletes::WhenArchiving7z),
        tree_reader_row("7zr", ReadsTree::SevenZip, Deletes::WhenArchiving7z),
        tree_reader_row("gzip", ReadsTree::Compressor),
        tree_reader_row("pigz", ReadsTree::Compressor),
        tree_reader_row("bzip2", ReadsTree::Compressor),
        tree_reader_row("xz", ReadsTree::Compressor),
        tree_reader_row("zstd", ReadsTree::Compressor),
        tree_reader_row("lz4", ReadsTree::Compressor),
        tree_reader_row("lzip", ReadsTree::Compressor),
        tree_reader_row("diff", ReadsTree::Diff),
        { .name = "git",
            .launches = Launches::Git,
            .deletes = Deletes::Git,
            .reads_tree = ReadsTree::GitGrep,
            .network = { .subcommands = GIT_NETWORK, .publishing = GIT_PUBLISHING },
            .destroys_when = R"( (?:clean\b|reset --hard))" },

        network_row("curl", { .always = true, .upload_options = CURL_UPLOADS }),
        network_row("wget", ALWAYS),
        network_row("fetch", ALWAYS),
        network_row("ssh", ALWAYS),
        network_row("sftp", SENDS_FILES),
        network_row("npm", JS_PACKAGES),
        network_row("pnpm", JS_PACKAGES),
        network_row("yarn", JS_PACKAGES),
        network_row("cargo", { .subcommands = CARGO_NETWORK, .publishing = PUBLISH }),
        network_row("docker", { .subcommands = DOCKER_NETWORK, .publishing = DOCKER_PUBLISHING }),
        network_row("brew", { .subcommands = BREW_NETWORK }),
        network_row("apt", PACKAGE_MANAGER),
        network_row("apt-get", PACKAGE_MANAGER),
        network_row("dnf", PACKAGE_MANAGER),
        network_row("yum", PACKAGE_MANAGER),
        network_row("pacman", PACKAGE_MANAGER),
        network_row("gh", { .publishing = GH_PUBLISHING }),

        // Windows' and the system's own ways to destroy a tree or a disk, or to stop the
        // machine.
        destroyer_row("del", R"( /(?:[a-z]*[sq]|[a-z]*[qs]))"),
        destroyer_row("remove-item", R"(\b[^\n]*(?:-recurse|-force))"),
        destroyer_row("mkfs", R"(\b)"),
        destroyer_row("diskpart", R"(\b)"),
        destroyer_row("format", R"( [a-z]:)"),
        destroyer_row("shutdown", R"(\b)"),
        destroyer_row("reboot", R"(\b)"),

        shows_files_row("cat"),
        shows_files_row("type"),
        shows_files_row("get-content"),
        shows_files_row("more"),
        shows_files_row("less"),
        { .name = "sed", .launches = Launches::Sed, .shows_files = true },

        copier_row("ln"),
        copier_row("install"),
        copier_row("link"),

        no_content_row("echo", true),
        no_content_row("printf", true),
        no_content_row("ls", true),
        no_content_row("touch", true),
        no_content_row("test", true),
        no_content_row("[", true),
        no_content_row("[[", true),
        no_content_row("mkdir", true),
        names_files_row("cd"),
        names_files_row("for"),
        names_files_row("select"),
        no_content_row("stat"),
        no_content_row("chmod"),
        no_content_row("chown"),
        no_content_row("chgrp"),
        no_content_row("basename"),
        no_content_row("dirname"),
        no_content_row("realpath"),
        no_content_row("readlink"),
        no_content_row("du"),
        no_content_row("true"),
        no_content_row("false"),
        no_content_row("setfacl"),
        no_content_row("getfacl"),
        no_content_row("lsattr"),
        no_content_row("chattr"),
        no_content_row("wc"),
        no_content_row("file"),
        no_content_row("md5sum"),
        no_content_row("sha1sum"),
        no_content_row("sha224sum"),
        no_content_row("sha256sum"),
        no_content_row("sha384sum"),
        no_content_row("sha512sum"),
        no_content_row("b2sum"),
        no_content_row("cksum"),
        no_content_row("sum"),
    });

    constexpr ProgramFacts NO_PROGRAM_FACTS {};

} // namespace

ProgramFacts const& program_facts(std::string_view name)
{
    // Built once, on the first call; the language makes other threads that arrive meanwhile wait
    // for it. The map is never deleted, so lookups still work while static objects are destroyed
    // at exit.
    static auto const* const by_name = [] {
        auto* map = new std::unordered_map<std::string_view, ProgramFacts const*>;
        // Keys and values point into PROGRAM_TABLE, which lasts for the whole program, so no row
        // or name is copied.
        for (auto const& row : PROGRAM_TABLE)
            map->emplace(row.name, &row);
        return map;
    }();
    // The exact name goes first, so a row of its own wins over a family: a row added for "phpdbg"
    // would be found here before php could claim it.
    if (auto found = by_name->find(name); found != by_name->end())
        return *found->second;
    // "python3.11" has no row but starts with "python" and takes that one. The test is a plain
    // prefix, so "luajit" takes lua's row. No family name in the table starts with another, so at
    // most one can match and the order of the rows does not matter.
    for (auto const& row : PROGRAM_TABLE) {
        if (row.family && name.starts_with(row.name))
            return row;
    }
    return NO_PROGRAM_FACTS;
}

std::span<ProgramFacts const> program_table() { return PROGRAM_TABLE; }

} // namespace zephrin::agent
