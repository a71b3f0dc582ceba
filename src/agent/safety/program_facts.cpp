#include "agent/safety/program_facts.h"

#include <array>
#include <unordered_map>

namespace zephrin::agent {

namespace {

    constexpr ProgramFacts shell_row(std::string_view name) { return { .name = name, .launches = Launches::Shell }; }

    constexpr std::string_view EXPRESSION_WORDS[] = { "-e", "--expr" };
    constexpr std::string_view NODE_WORDS[] = { "-e", "--eval", "-p", "--print", "-pe" };
    constexpr std::string_view NODE_PREFIXES[] = { "--eval=" };
    constexpr std::string_view PHP_WORDS[] = { "-r", "-b", "-e" };
    constexpr std::string_view POWERSHELL_PREFIXES[] = { "-c", "-e" };
    constexpr std::string_view GDB_WORDS[] = { "-ex", "-iex", "-x", "--eval-command", "-batch" };

    constexpr InlineScript PYTHON_SCRIPT { .letters = "c", .module_option = "-m" };
    constexpr InlineScript PERL_SCRIPT { .letters = "eE" };
    constexpr InlineScript NODE_SCRIPT { .words = NODE_WORDS, .prefixes = NODE_PREFIXES };
    constexpr InlineScript PHP_SCRIPT { .words = PHP_WORDS };
    constexpr InlineScript POWERSHELL_SCRIPT { .prefixes = POWERSHELL_PREFIXES };
    constexpr InlineScript GDB_SCRIPT { .words = GDB_WORDS };
    constexpr InlineScript EXPRESSION_SCRIPT { .words = EXPRESSION_WORDS };
    constexpr InlineScript DENO_SCRIPT { .words = EXPRESSION_WORDS, .subcommand = "eval" };

    constexpr ProgramFacts interpreter_row(
        std::string_view name, InlineScript script = EXPRESSION_SCRIPT, bool family = false)
    {
        return { .name = name, .family = family, .launches = Launches::Interpreter, .inline_script = script };
    }

    constexpr ProgramFacts awk_row(std::string_view name) { return { .name = name, .launches = Launches::Awk }; }

    constexpr ProgramFacts wrapper_row(std::string_view name, std::string_view value_options = {}, uint8_t operands = 0)
    {
        return { .name = name,
            .launches = Launches::Wrapper,
            .wrapper_value_options = value_options,
            .wrapper_operands = operands };
    }

    constexpr ProgramFacts launcher_row(std::string_view name, Elevates elevates = Elevates::Always)
    {
        return { .name = name, .elevates = elevates };
    }

    constexpr ProgramFacts deletion_row(std::string_view name, Deletes deletes)
    {
        return { .name = name, .deletes = deletes };
    }

    constexpr ProgramFacts tree_reader_row(
        std::string_view name, ReadsTree reads_tree, Deletes deletes = Deletes::Nothing)
    {
        return { .name = name, .deletes = deletes, .reads_tree = reads_tree };
    }

    constexpr ProgramFacts no_content_row(std::string_view name, bool only_names_files = false)
    {
        return { .name = name, .shows_no_content = true, .only_names_files = only_names_files };
    }

    constexpr ProgramFacts names_files_row(std::string_view name) { return { .name = name, .only_names_files = true }; }

    constexpr ProgramFacts copier_row(std::string_view name) { return { .name = name, .copies_files = true }; }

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
        interpreter_row("bun", NODE_SCRIPT),
        interpreter_row("deno", DENO_SCRIPT),
        interpreter_row("rscript"),
        interpreter_row("r"),
        interpreter_row("pwsh", POWERSHELL_SCRIPT),
        interpreter_row("powershell", POWERSHELL_SCRIPT),
        interpreter_row("osascript"),
        interpreter_row("tclsh"),
        interpreter_row("wish"),
        interpreter_row("jshell"),
        interpreter_row("irb"),
        interpreter_row("gdb", GDB_SCRIPT),

        awk_row("awk"),
        awk_row("gawk"),
        awk_row("mawk"),
        awk_row("nawk"),
        awk_row("busybox-awk"),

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
        launcher_row("su", Elevates::AsCommand),

        { .name = "rm", .deletes = Deletes::RecursivelyOrByFolder, .only_names_files = true },
        deletion_row("rmdir", Deletes::EmptyFolders),
        deletion_row("unlink", Deletes::Always),
        deletion_row("shred", Deletes::Always),
        deletion_row("srm", Deletes::Always),
        deletion_row("wipe", Deletes::Always),
        { .name = "mv", .deletes = Deletes::WhenMovingOut, .copies_files = true },

        tree_reader_row("grep", ReadsTree::Grep),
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
        tree_reader_row("rsync", ReadsTree::Rsync, Deletes::WhenSyncing),
        tree_reader_row("scp", ReadsTree::Scp),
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
        tree_reader_row("git", ReadsTree::GitGrep, Deletes::Git),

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
    static auto const* const by_name = [] {
        auto* map = new std::unordered_map<std::string_view, ProgramFacts const*>;
        for (auto const& row : PROGRAM_TABLE)
            map->emplace(row.name, &row);
        return map;
    }();
    if (auto found = by_name->find(name); found != by_name->end())
        return *found->second;
    for (auto const& row : PROGRAM_TABLE) {
        if (row.family && name.starts_with(row.name))
            return row;
    }
    return NO_PROGRAM_FACTS;
}

std::span<ProgramFacts const> program_table() { return PROGRAM_TABLE; }

} // namespace zephrin::agent
