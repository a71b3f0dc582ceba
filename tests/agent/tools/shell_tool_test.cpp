/*
 * Checks the shell tool from the script it writes to the text the model reads. Early tests look at
 * the script, its staging and the filtered environment, the next ones format made-up process
 * results, and the ShellRun tests start real commands. The __TAVO_CWD__ line links these parts:
 * the script prints its final folder there, and the formatter removes the line and puts an
 * accepted folder into the context's cwd_report, which the caller copies to cwd for the next call.
 * The last tests run git in repositories whose configuration names programs, and detect a run by
 * the file such a program would write.
 */
#include "agent/text/text.h"
#include "agent/tools/shell_tool.h"
#include "agent/tools/tool_result_view.h"

#include "base/process/process.h"
#include "support/child_run.h"
#include "support/file_text.h"
#include "support/set_user_id.h"
#include "support/temp_dir.h"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <optional>
#include <stop_token>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace zephrin;
using namespace zephrin::agent;
namespace fs = std::filesystem;

namespace {

// The order is whatever the file system gives, so a comparison with more than one name would need
// sorting first.
std::vector<std::string> entries_of(fs::path const& folder)
{
    std::vector<std::string> names;
    for (auto const& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    return names;
}

// No value removes the variable, which differs from setting it to an empty string. The lock is
// held because changing the environment while another thread reads it is undefined.
void set_variable(char const* name, std::optional<std::string> const& value)
{
    auto lock = process::lock_environment();
    if (value)
        ::setenv(name, value->c_str(), 1);
    else
        ::unsetenv(name);
}

// A process variable set for one test and put back afterwards.
class ScopedVariable {
public:
    // The old value is read in the initialiser list, before the body overwrites it. Done the other
    // way round, the destructor would restore the test's own value.
    ScopedVariable(char const* name, std::optional<std::string> value)
        : m_name(name)
        , m_old(process::environment_variable(name))
    {
        set_variable(name, value);
    }
    ~ScopedVariable() { set_variable(m_name, m_old); }

private:
    // Only the pointer is kept, so the name must outlive the object; string literals do.
    char const* m_name;
    // Empty when the variable did not exist, in which case the destructor removes it again.
    std::optional<std::string> m_old;
};

} // namespace

TEST(ShellScript, each_kind_runs_the_command_unchanged_and_prints_the_marker_last)
{
    // The trap is set before the command, so the folder is printed even when the command itself
    // calls exit. The newline in front keeps the marker on a line of its own after output that
    // does not end in one. "pwd -W" gives a Windows path where the shell knows that option, and
    // plain pwd is used elsewhere.
    EXPECT_EQ(build_shell_script("echo \"$A\" 'b'", ShellKind::Bash),
        "trap 'printf \"\\n__TAVO_CWD__%s\" \"$(pwd -W 2>/dev/null || pwd)\"' EXIT\necho \"$A\" 'b'");
    // The exit code is stored straight after the command and handed to exit /b at the end, so the
    // lines that print the marker do not replace it.
    EXPECT_EQ(build_shell_script("dir %X%", ShellKind::Cmd),
        "@echo off\r\ndir %X%\r\nset __TAVO_RC=%ERRORLEVEL%\r\necho.\r\necho __TAVO_CWD__%CD%\r\nexit /b %__TAVO_RC%");

    auto powershell = build_shell_script("Get-Item .", ShellKind::PowerShell);
    std::vector<std::string> lines;
    size_t start = 0;
    // Collects the text before each newline; the rest after the last one is added below. "a\nb"
    // gives "a" in the loop and "b" after it.
    for (size_t end; (end = powershell.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(powershell.substr(start, end - start));
    lines.push_back(powershell.substr(start));
    ASSERT_EQ(lines.size(), 10u) << powershell;
    EXPECT_EQ(lines[0], "$ProgressPreference = 'SilentlyContinue'");
    EXPECT_EQ(lines[3],
        "if ($null -ne $PSStyle) { $PSStyle.OutputRendering = 'PlainText'; $PSStyle.Formatting.Error = ''; "
        "$PSStyle.Formatting.ErrorAccent = '' }");
    EXPECT_EQ(lines[5], "Get-Item .");
    // A failed command gives the last native exit code, or 1 if that is missing or 0. A successful
    // one gives the last native code if there is one, otherwise 0. A failing cmdlet with no
    // program run before it therefore ends with 1.
    EXPECT_EQ(lines[7],
        "$__tavo_rc = if (-not $__tavo_ok) { if ($LASTEXITCODE) { $LASTEXITCODE } else { 1 } } elseif ($null -ne "
        "$LASTEXITCODE) { $LASTEXITCODE } else { 0 }");
    // The backtick and n are PowerShell's newline, so here too the marker starts on its own line.
    EXPECT_EQ(lines[8], "Write-Output (\"`n__TAVO_CWD__\" + (Get-Location).Path)");
    EXPECT_EQ(lines[9], "exit $__tavo_rc");
}

TEST(ShellScript, the_shell_arguments_depend_on_the_kind)
{
    // Backslashes become slashes because a POSIX shell may treat a backslash as an escape.
    EXPECT_EQ(shell_script_args(ShellKind::Bash, "C:\\Temp\\run.sh"), std::vector<std::string> { "C:/Temp/run.sh" });
    EXPECT_EQ(shell_script_args(ShellKind::PowerShell, "/t/run.ps1"),
        (std::vector<std::string> {
            "-NoLogo", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File", "/t/run.ps1" }));
    EXPECT_EQ(shell_script_args(ShellKind::Cmd, "/t/run.cmd"),
        (std::vector<std::string> { "/d", "/c", "call", "/t/run.cmd" }));
}

TEST(ShellScript, a_staged_script_lives_in_a_private_folder_that_goes_with_it)
{
    test_support::TempDir parent_folder("zephrin-stage");
    auto parent = parent_folder.path.string();
    struct Case {
        ShellKind kind;
        char const* file;
        std::string content;
    };
    // The PowerShell script starts with the three bytes of a UTF-8 byte order mark, without which
    // Windows PowerShell reads a file in the system's legacy code page.
    Case const cases[] = {
        { ShellKind::Bash, "run.sh", "echo hi" },
        { ShellKind::PowerShell, "run.ps1",
            "\xEF\xBB\xBF"
            "echo hi" },
        { ShellKind::Cmd, "run.cmd", "echo hi" },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.file);
        // Declared outside the inner block so that the path can still be checked after the staged
        // script has been destroyed.
        fs::path folder;
        {
            auto staged = stage_shell_script(test.kind, "echo hi", parent);
            ASSERT_TRUE(staged.has_value()) << staged.error().message;
            folder = staged->folder();
            EXPECT_EQ(folder.parent_path(), fs::path(parent));
            EXPECT_TRUE(folder.filename().string().starts_with("tavo-cmd-"));
            EXPECT_EQ(staged->file(), folder / test.file);
            struct stat info { };
            ASSERT_EQ(::stat(folder.c_str(), &info), 0);
            // The mask drops the file type bits and leaves the permissions: everything for the
            // owner, nothing for group and others.
            EXPECT_EQ(info.st_mode & 0777, 0700u);
            EXPECT_EQ(test_support::read_file_text(staged->file()), test.content);
        }
        EXPECT_FALSE(fs::exists(folder));
    }

    // Two scripts staged at once never share a folder.
    auto first = stage_shell_script(ShellKind::Bash, "a", parent);
    auto second = stage_shell_script(ShellKind::Bash, "b", parent);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->folder(), second->folder());
    EXPECT_EQ(test_support::read_file_text(first->file()), "a");
}

TEST(ShellScript, staging_into_a_missing_folder_fails_with_the_system_text)
{
    auto staged = stage_shell_script(ShellKind::Bash, "true", "/nonexistent-zephrin-folder");
    ASSERT_FALSE(staged.has_value());
    EXPECT_NE(staged.error().message.find("No such file or directory"), std::string::npos) << staged.error().message;
}

TEST(ShellEnvironment, only_common_tool_names_and_locale_variables_pass)
{
    struct Case {
        char const* name;
        bool passes;
    };
    // Names are compared without regard to case and as a whole, so "Path" passes and "PATH2" does
    // not. Locale variables go by the prefix "LC_" with its underscore: "LC_" alone passes, "LC"
    // does not.
    Case const cases[] = {
        { "PATH", true },
        { "Path", true },
        { "home", true },
        { "ProgramFiles(x86)", true },
        { "PKG_CONFIG_PATH", true },
        { "LC_ALL", true },
        { "lc_x", true },
        { "LC_", true },
        { "LC", false },
        // Full upper-casing: the long s becomes "S".
        { "\xC5\xBFHELL", true },
        { "FOO_TOKEN", false },
        { "OPENAI_API_KEY", false },
        { "TAVO_LOCAL_AGENT", false },
        { "PATH2", false },
        { "", false },
    };
    for (auto const& test : cases)
        EXPECT_EQ(is_passthrough_env(test.name), test.passes) << test.name;
}

TEST(ShellEnvironment, the_child_gets_the_kept_variables_in_order_and_the_agent_flag_forwarded)
{
    EnvironmentPairs parent = {
        { "LC_X", "kept" },
        { "FOO_TOKEN", "secret" },
        { "TAVO_LOCAL_AGENT", "0" },
        { "path", "/a:/b" },
        { "HOME", "/home/u=v" },
    };
    auto env = shell_child_environment(parent);
    // Order and spelling stay as in the parent: "path" is not turned into "PATH", and a value may
    // itself contain "=". The agent flag is missing here because it travels in the forwarded list,
    // with the value 1 whatever the parent had.
    EXPECT_EQ(env.inherited, (EnvironmentPairs { { "LC_X", "kept" }, { "path", "/a:/b" }, { "HOME", "/home/u=v" } }));
    EXPECT_EQ(env.forwarded, (EnvironmentPairs { { "TAVO_LOCAL_AGENT", "1" } }));
}

namespace {

// A workspace with a sub-folder and a folder outside it, and a private temporary folder
// for the staged scripts so that what they leave behind can be seen.
class ShellResult : public ::testing::Test {
protected:
    // The root and the current folder start out the same, so a report of another folder must come
    // from the command's output.
    void SetUp() override
    {
        m_root = m_root_folder.path.string();
        m_outside = m_outside_folder.path.string();
        fs::create_directory(fs::path(m_root) / "sub");
        m_context.root = m_root;
        m_context.cwd = m_root;
    }
    // Formats a made-up result without starting a process. A code of nullopt describes a process
    // that ended without an exit code, for instance by a signal.
    std::string run_output(std::string stdout_text, std::string stderr_text = {}, std::optional<int32_t> code = 0)
    {
        ProcessRunResult result;
        result.stdout_text = std::move(stdout_text);
        result.stderr_text = std::move(stderr_text);
        result.exit_code = code;
        return format_shell_result(std::move(result), 120000, m_context).model_text();
    }
    // Has the shape the script prints, a newline and then the marker with the folder, plus a
    // closing newline.
    std::string marker(std::string const& folder) const { return "\n__TAVO_CWD__" + folder + "\n"; }

    test_support::TempDir m_root_folder { "zephrin-workspace" };
    // A temporary folder of its own, not one below the workspace, so a path in it really leaves
    // the workspace.
    test_support::TempDir m_outside_folder { "zephrin-outside" };
    std::string m_root;
    std::string m_outside;
    // Carries the root, the folder and the cancel token in, and the accepted folder out through
    // cwd_report.
    ToolContext m_context;
};

} // namespace

TEST_F(ShellResult, a_folder_inside_the_workspace_is_reported_and_the_marker_removed)
{
    auto sub = m_root + "/sub";
    // Blanks and a byte order mark around the folder are stripped before it is used, and the
    // newline in front of the marker goes with it, so exactly "word" is left.
    EXPECT_EQ(run_output("word" + marker(" " + sub + " \xEF\xBB\xBF")), "word");
    EXPECT_EQ(m_context.cwd_report, sub);
}

TEST_F(ShellResult, the_last_marker_is_the_scripts_own)
{
    // A command may print the marker text itself. Only the last one is read as the folder; the
    // earlier one stays in the output.
    EXPECT_EQ(run_output("__TAVO_CWD__/etc\nword" + marker(m_root)), "__TAVO_CWD__/etc\nword");
    EXPECT_EQ(m_context.cwd_report, m_root);
}

TEST_F(ShellResult, a_folder_outside_the_workspace_is_refused_and_said_so)
{
    // The exit code is 0, yet the result is an error, so the model learns that its cd will not
    // carry over to the next call.
    EXPECT_EQ(run_output("hi" + marker(m_outside)),
        "[error] The command left the selected workspace; the agent working directory was not changed.\nhi");
    EXPECT_FALSE(m_context.cwd_report.has_value());
}

TEST_F(ShellResult, a_missing_folder_or_one_from_an_interrupted_run_is_ignored_silently)
{
    // One missing folder lies inside the workspace and the next one outside. Neither gives a
    // message, so existence matters before the place does.
    EXPECT_EQ(run_output("x" + marker(m_root + "/gone")), "x");
    EXPECT_EQ(run_output("y" + marker("/nonexistent-zephrin-folder")), "y");
    EXPECT_FALSE(m_context.cwd_report.has_value());

    ProcessRunResult timed_out;
    timed_out.stdout_text = "partial" + marker(m_outside);
    timed_out.timed_out = true;
    // The fraction is dropped, not rounded: 1000.9 is shown as 1000. The marker is still cut from
    // the text although its folder is not used, and no complaint about leaving the workspace is
    // added.
    EXPECT_EQ(format_shell_result(timed_out, 1000.9, m_context).model_text(),
        "[error] Command timed out after 1000ms and was killed.\npartial");
    EXPECT_FALSE(m_context.cwd_report.has_value());
}

TEST_F(ShellResult, the_status_is_the_first_that_applies)
{
    auto label = shell_label();
    // Builds the result of a process that did start; the cases set further flags on it where they
    // need them.
    auto ran = [](std::string out, std::string err, std::optional<int32_t> code) {
        ProcessRunResult result;
        result.stdout_text = std::move(out);
        result.stderr_text = std::move(err);
        result.exit_code = code;
        return result;
    };
    ProcessRunResult not_started;
    not_started.start_error = Error::from("No such file or directory (os error 2)");
    auto cancelled = ran("so far\n", "", std::nullopt);
    cancelled.cancelled = true;

    struct Case {
        char const* what;
        ProcessRunResult result;
        std::string expected;
    };
    // Output made of blanks only counts as silence, so " \n" with code 3 gives the text about no
    // output. Trailing blanks are cut from each stream, and the [stderr] heading appears only when
    // there is error text. A process without an exit code gets no status line.
    Case const cases[] = {
        { "start error", not_started,
            "[error] " + label + " could not run the command: No such file or directory (os error 2)" },
        { "cancelled", cancelled, "[error] Command aborted.\nso far" },
        { "exit 3, silent", ran(" \n", "\t", 3),
            "[error] Command exited with code 3 and produced no output (shell: " + label + ")." },
        { "exit 3 with output", ran("out", "", 3), "[error] Command exited with code 3.\nout" },
        { "negative code", ran("", "", -1073741510),
            "[error] Command exited with code -1073741510 and produced no output (shell: " + label + ")." },
        { "stderr only", ran("", "bad thing \n\n", 0), "[stderr]\nbad thing" },
        { "both streams", ran("a\n", "b\n", 0), "a\n[stderr]\nb" },
        { "nothing", ran("", "", 0), "(no output)" },
        { "signal, no code", ran("x", "", std::nullopt), "x" },
    };
    for (auto const& test : cases)
        EXPECT_EQ(format_shell_result(test.result, 120000, m_context).model_text(), test.expected) << test.what;
}

TEST_F(ShellResult, a_fired_cancel_token_aborts_even_a_finished_run_and_reports_no_folder)
{
    std::stop_source stop;
    m_context.cancel = stop.get_token();
    // Fired although the result itself says nothing of being cancelled and has exit code 0, so the
    // formatter must look at the token as well.
    stop.request_stop();
    EXPECT_EQ(run_output("done" + marker(m_root + "/sub")), "[error] Command aborted.\ndone");
    EXPECT_FALSE(m_context.cwd_report.has_value());
}

TEST_F(ShellResult, a_long_output_is_cut_in_the_middle)
{
    // 40000 characters go in and 30000 are kept, 15000 from each end, which leaves the 10000 named
    // in the notice. Two different letters show which end each part came from.
    auto text = run_output(std::string(20000, 'a') + std::string(20000, 'b'));
    EXPECT_TRUE(text.starts_with(std::string(15000, 'a') + "\n... [10000 characters truncated] ...\n"))
        << text.substr(0, 80);
    EXPECT_TRUE(text.ends_with(std::string(15000, 'b')));
}

TEST(ProcessToolResult, the_model_reads_the_status_above_the_output_and_the_lead_counts_in_the_cut)
{
    struct Case {
        std::optional<std::string> status;
        std::string output;
        std::string expected;
    };
    // With the lead "[error] Exit code 1\n" of 20 characters, 40020 go into the cut instead of
    // 40000, so the cut falls 20 letters earlier in the output than it would without the lead.
    auto const halves = std::string(20000, 'a') + std::string(20000, 'b');
    Case const cases[] = {
        { "Exit code 2", "", "[error] Exit code 2" },
        { "Exit code 2", "out", "[error] Exit code 2\nout" },
        { std::nullopt, "", "(no output)" },
        { std::nullopt, std::string(40000, 'x'), truncate_middle(std::string(40000, 'x'), 30000) },
        // The lead is the turn's, yet the cut falls where it fell when the tool wrote it.
        { "Exit code 1", halves, truncate_middle("[error] Exit code 1\n" + halves, 30000) },
    };
    for (auto const& test : cases) {
        auto result = process_tool_result(test.status, test.output);
        EXPECT_EQ(result.succeeded(), !test.status);
        EXPECT_EQ(result.model_text(), test.expected) << test.status.value_or("(none)");
        // The result's own text stays free of the lead; it is added when the text for the model is
        // made. Stored in both places it would show twice.
        EXPECT_FALSE(result.text.starts_with("[error]"));
    }
}

TEST(ShellToolInterface, name_schema_and_summary)
{
    ShellTool tool;
    EXPECT_EQ(tool.name(), "bash");
    EXPECT_FALSE(tool.is_read_only());
    // The schema is compared as one string, so a change to a wording, a limit or the order of keys
    // shows up here.
    EXPECT_EQ(tool.parameters().dump(),
        R"({"properties":{"command":{"description":"The shell command to execute.","type":"string"},)"
        R"("outside_sandbox":{"description":"Run this one command outside the command sandbox, after the sandbox )"
        R"(refused it. The user is asked every time.","type":"boolean"},)"
        R"("timeout_ms":{"description":"Optional timeout in milliseconds (default 120000, max 600000).",)"
        R"("type":"number"}},"required":["command"],"type":"object"})");
    EXPECT_EQ(tool.summary_arg(Json { { "command", "ls -la" } }), "ls -la");
    // A call without a command gives an empty summary rather than an error.
    EXPECT_EQ(tool.summary_arg(Json::object()), "");
}

TEST(ShellToolInterface, the_description_names_the_shell_and_its_syntax)
{
    // The kind is the one shared by the POSIX shells, yet the text names zsh, so the name comes
    // from the program. The expected text says Linux and therefore holds only there.
    auto bash = shell_tool_description({ "/usr/bin/zsh", false, ShellKind::Bash });
    EXPECT_EQ(bash,
        "Run a shell command on the user machine. Commands run in zsh on Linux: write POSIX syntax (ls, rm -rf, "
        "grep), not PowerShell and not cmd. The working directory persists between calls (use `cd` freely). Output "
        "is truncated when very long. Prefer the dedicated file tools (read_file, write_file, edit_file, grep, glob) "
        "over cat/sed/echo/find for file work.");
    EXPECT_NE(shell_tool_description({ "pwsh", true, ShellKind::PowerShell })
                  .find("Commands run in PowerShell 7 on Linux: write PowerShell syntax"),
        std::string::npos);
    EXPECT_NE(shell_tool_description({ "powershell", false, ShellKind::PowerShell }).find("Windows PowerShell"),
        std::string::npos);
    // Unlike the other two shells, cmd is named without the system.
    EXPECT_NE(shell_tool_description({ "cmd", false, ShellKind::Cmd })
                  .find("Commands run in cmd: write cmd syntax (dir, copy, set, %PATH%), not bash and not PowerShell."),
        std::string::npos);
}

namespace {

// Runs the tool for real in the preferred shell, which must be a POSIX one, with the
// scripts staged in a temporary folder of the test's own.
class ShellRun : public ShellResult {
protected:
    // The base set-up must come first, since it fills the folders and the context that run() uses.
    // The skip returns before the temporary folder is made, which is why TearDown has to cope with
    // an empty m_temp.
    void SetUp() override
    {
        ShellResult::SetUp();
        if (preferred_shell().kind != ShellKind::Bash)
            GTEST_SKIP() << "the preferred shell is not a POSIX shell: " << shell_label();
        m_temp = m_temp_folder.emplace("zephrin-shell-temp").path.string();
        m_tmpdir.emplace("TMPDIR", m_temp);
    }
    // Runs after a skipped set-up too. TMPDIR is put back first; the listing then shows whether
    // each staged script's folder was removed, also after time-outs and failed starts.
    void TearDown() override
    {
        m_tmpdir.reset();
        if (!m_temp.empty()) {
            // Nothing a run staged is left behind.
            EXPECT_EQ(entries_of(m_temp), std::vector<std::string> {});
        }
    }

    // A null timeout leaves the argument out, so the tool's default applies. Success and failure
    // texts come back through the same string, so a test compares what the model would read in
    // either case.
    std::string run(std::string const& command, Json timeout = nullptr)
    {
        Json arguments { { "command", command } };
        if (!timeout.is_null())
            arguments["timeout_ms"] = timeout;
        if (m_outside_sandbox)
            arguments["outside_sandbox"] = true;
        auto outcome = zephrin::agent::test::model_view(
            zephrin::agent::test::run_tool(std::make_shared<ShellTool>(), std::move(arguments), m_context));
        EXPECT_TRUE(outcome.has_value());
        return outcome.value_or(outcome.error());
    }

    // Optional because it is made only once the shell is known to fit. It is declared before
    // m_tmpdir, so the variable that points to it is destroyed first.
    std::optional<test_support::TempDir> m_temp_folder;
    std::string m_temp;
    std::optional<ScopedVariable> m_tmpdir;
    // For what must hold without the command sandbox too, which would refuse the
    // writes outside the workspace that these tests look for.
    bool m_outside_sandbox = false;
};

} // namespace

TEST_F(ShellRun, a_cd_into_a_sub_folder_is_remembered_for_the_next_call)
{
    EXPECT_EQ(run("echo word; cd sub"), "word");
    ASSERT_EQ(m_context.cwd_report, m_root + "/sub");

    // Does what a caller does between two calls: takes over the reported folder and clears the
    // report, so the next call has to earn its own.
    m_context.cwd = *m_context.cwd_report;
    m_context.cwd_report.reset();
    EXPECT_EQ(run("pwd"), m_root + "/sub");
}

TEST_F(ShellRun, leaving_the_workspace_is_refused)
{
    // The command succeeded and its output is kept below the refusal; only the change of folder is
    // turned down.
    EXPECT_EQ(run("cd " + m_outside + " && echo moved"),
        "[error] The command left the selected workspace; the agent working directory was not changed.\nmoved");
    EXPECT_FALSE(m_context.cwd_report.has_value());
}

TEST_F(ShellRun, exit_codes_streams_and_silence_come_back_as_texts)
{
    EXPECT_EQ(
        run("exit 3"), "[error] Command exited with code 3 and produced no output (shell: " + shell_label() + ").");
    EXPECT_EQ(run("echo oops >&2"), "[stderr]\noops");
    EXPECT_EQ(run("true"), "(no output)");
    // The script's own marker follows the one printed here, so the printed one is left alone as
    // output.
    EXPECT_EQ(run("echo __TAVO_CWD__/etc; echo after"), "__TAVO_CWD__/etc\nafter");
}

TEST_F(ShellRun, the_command_sees_only_the_passed_variables)
{
    ScopedVariable token("FOO_TOKEN", "secret");
    ScopedVariable locale("LC_X", "kept");
    ScopedVariable flag("TAVO_LOCAL_AGENT", "0");
    // The shell prints "filtered" only if FOO_TOKEN is missing or empty in the child. The last
    // word is 1 although the parent has 0, because the tool sets that flag itself.
    EXPECT_EQ(run("echo \"${FOO_TOKEN:-filtered} $LC_X $TAVO_LOCAL_AGENT\""), "filtered kept 1");
}

TEST_F(ShellRun, a_command_past_its_time_out_is_killed_and_keeps_its_output)
{
    // A limit of 10 is raised to the minimum of one second, which the text shows.
    EXPECT_EQ(
        run("echo before; cd sub; sleep 30", 10), "[error] Command timed out after 1000ms and was killed.\nbefore");
    // The cd had already happened when the process was killed, but the folder of an interrupted
    // run does not count.
    EXPECT_FALSE(m_context.cwd_report.has_value());
}

TEST_F(ShellRun, a_turn_cancelled_before_the_start_runs_nothing)
{
    std::stop_source stop;
    m_context.cancel = stop.get_token();
    stop.request_stop();
    // The wording differs from that of a running command that is aborted, and the missing file
    // confirms that the shell did not get as far as the command.
    EXPECT_EQ(run("touch ran"), "[error] Command aborted before it started.");
    EXPECT_FALSE(fs::exists(fs::path(m_root) / "ran"));
}

TEST_F(ShellRun, a_working_folder_that_is_gone_is_a_start_failure)
{
    // The folder was never created, so the process cannot start in it. That is told apart from a
    // command that ran and failed.
    m_context.cwd = m_root + "/gone";
    EXPECT_EQ(
        run("true"), "[error] " + shell_label() + " could not run the command: No such file or directory (os error 2)");
}

// Whatever launcher wraps it, a set-user-id program the command starts runs with the
// caller's rights only: the kernel holds the bound for the shell's whole tree.
TEST_F(ShellRun, no_launcher_lets_a_set_user_id_program_gain_rights)
{
    // Without this the command sandbox could stop the program first, and the test would say
    // nothing about the bound set on the process itself.
    m_outside_sandbox = true;
    // The programs below run as another user, who needs read and search rights on this folder to
    // reach the one placed in it.
    fs::permissions(m_outside,
        fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read
            | fs::perms::others_exec);
    test_support::SetUserIdProgram sudo(m_outside, "sudo");
    if (sudo.unavailable())
        GTEST_SKIP() << *sudo.unavailable();
    // Its folder goes first, so the plain name sudo in the commands finds this program before an
    // installed one.
    ScopedVariable path("PATH", sudo.folder().string() + ":" + process::environment_variable("PATH").value_or(""));
    // ssh-agent makes its socket's folder there, as nobody too.
    auto const public_temp = fs::path(m_outside) / "tmp";
    fs::create_directory(public_temp);
    // The same mode as /tmp usually has: everyone may create entries, but may not remove those of
    // others.
    fs::permissions(public_temp, fs::perms::all | fs::perms::sticky_bit);
    auto const in_public_temp = "TMPDIR=" + public_temp.string() + " ";

    using test_support::SetUserIdProgram;
    struct Case {
        char const* launcher;
        std::string command;
    };
    // The loop replaces the first "sudo" of each command with a grep, so "script -qc 'sudo'
    // /dev/null" becomes "script -qc 'grep NoNewPrivs /proc/self/status' /dev/null". A new
    // launcher must not contain that word earlier in its line.
    std::vector<Case> const cases = {
        { "plain", "sudo" },
        { "script", "script -qc 'sudo' /dev/null" },
        { "ssh-agent", "ssh-agent sudo" },
        { "dbus-run-session", "dbus-run-session -- sudo" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.launcher);
        auto output = run(in_public_temp + SetUserIdProgram::as_nobody(c.command));
        // Proves that the program really ran, as the user with id 65534. Without it, the missing
        // text checked next could also mean that the launcher failed.
        EXPECT_NE(output.find("uid=65534"), std::string::npos) << output;
        EXPECT_EQ(output.find(SetUserIdProgram::GAINED), std::string::npos) << output;
        // Without dropping to another user, the bound shows in the launched program itself.
        auto bound = run(in_public_temp
            + std::string(c.command).replace(c.command.find("sudo"), 4, "grep NoNewPrivs /proc/self/status"));
        // The kernel passes this flag on through fork and exec, and it cannot be cleared again.
        // Seeing 1 in the last program of the chain shows that the launcher did not escape it.
        EXPECT_NE(bound.find("NoNewPrivs:\t1"), std::string::npos) << bound;
    }
}

namespace {

// Runs git in the folder for the test's own set-up; its output.
std::string set_up_git(std::string const& folder, std::vector<std::string> arguments)
{
    process::RunOptions options;
    options.spawn.program = "git";
    // A commit needs a name and an address, which the machine may not have configured. Current git
    // also refuses to clone a submodule from a local path unless the file protocol is allowed.
    options.spawn.arguments
        = { "-c", "user.name=Tester", "-c", "user.email=tester@example.invalid", "-c", "protocol.file.allow=always" };
    // The caller's arguments follow the options above, which git expects before the subcommand. A
    // caller can therefore start with further -c settings of its own.
    options.spawn.arguments.insert(options.spawn.arguments.end(), arguments.begin(), arguments.end());
    options.spawn.working_directory = folder;
    auto output = test_support::run_child(std::move(options));
    EXPECT_TRUE(output && output->status.success()) << (output ? output->stderr_text : output.error().message);
    return output ? output->stdout_text : std::string();
}

// A file's time set back to one it never had, so that git reads its content again to
// know whether it changed.
void age(fs::path const& file)
{
    // Static, so each call in the process gets another second, starting at 1000000001. Even a file
    // aged twice gets a time that git has not recorded for it.
    static time_t seconds = 1000000000;
    ++seconds;
    struct timespec old_times[2] = { { seconds, 0 }, { seconds, 0 } };
    ::utimensat(AT_FDCWD, file.c_str(), old_times, 0);
}

} // namespace

// The git commands that run without asking read the repository's state, whose own
// configuration may name programs; none of them runs.
TEST_F(ShellRun, an_unasked_git_read_runs_nothing_the_repository_configuration_names)
{
    m_outside_sandbox = true;
    auto const root = fs::path(m_root);
    // The programs and the hook append to this file, so its mere existence means that one of them
    // ran.
    auto const marker = fs::path(m_outside) / "ran";
    auto const program = fs::path(m_outside) / "program.sh";
    // Writes its name and arguments down and then copies its input to its output. As a filter it
    // changes nothing, so git's answer would look right even if it ran; only the file gives it
    // away.
    test_support::write_file_text(program, "#!/bin/sh\necho \"$0 $*\" >> '" + marker.string() + "'\ncat\n");
    ::chmod(program.c_str(), 0755);
    auto const hooks = fs::path(m_outside) / "hooks";
    // git runs this hook when it writes its index, which a plain status may do to store refreshed
    // file times.
    test_support::write_file_text(hooks / "post-index-change", "#!/bin/sh\necho hook >> '" + marker.string() + "'\n");
    ::chmod((hooks / "post-index-change").c_str(), 0755);
    set_up_git(m_root, { "init", "-q", "-b", "main" });
    test_support::write_file_text(root / "a.txt", "one\n");
    // Its content stays the same throughout and only its time changes, which makes git read it
    // again, through the clean filter if one were allowed.
    test_support::write_file_text(root / "same.txt", "same\n");
    // A submodule whose own configuration filters its files.
    auto const library = fs::path(m_outside) / "library";
    fs::create_directories(library);
    set_up_git(library.string(), { "init", "-q", "-b", "main" });
    test_support::write_file_text(library / "lib.txt", "lib\n");
    set_up_git(library.string(), { "add", "-A" });
    set_up_git(library.string(), { "commit", "-q", "-m", "lib" });
    set_up_git(m_root, { "submodule", "add", "-q", library.string(), "lib" });
    set_up_git(m_root, { "add", "-A" });
    set_up_git(m_root, { "commit", "-q", "-m", "first" });
    // Set in the submodule's own configuration. A status of the outer repository also looks into
    // the submodule, where a guard on the outer settings alone would not reach.
    set_up_git((root / "lib").string(), { "config", "filter.inner.clean", program.string() });
    // Attributes in the git folder bind the filter to all files without changing anything in the
    // work tree.
    test_support::write_file_text(root / ".git" / "modules" / "lib" / "info" / "attributes", "* filter=inner\n");
    test_support::write_file_text(
        fs::path(m_outside) / "included", "[filter \"outer\"]\n\tclean = " + program.string() + "\n");

    // The settings are keys and values for git config, and the attributes bind a filter to the
    // files. Without attributes a configured filter has nothing to work on.
    struct Case {
        char const* name;
        std::vector<std::pair<std::string, std::string>> settings;
        char const* attributes = "";
    };
    std::string const run_it = program.string();
    // The submodule's filter is set up once before the loop and holds in every case. The last case
    // adds nothing, so there it stands alone.
    std::vector<Case> const cases = {
        { "clean and smudge filters", { { "filter.x.clean", run_it }, { "filter.x.smudge", run_it } }, "* filter=x\n" },
        { "a required filter", { { "filter.x.clean", run_it }, { "filter.x.required", "true" } }, "* filter=x\n" },
        { "a long-running filter process", { { "filter.x.process", run_it } }, "* filter=x\n" },
        { "a filter whose name holds dots", { { "filter.x.y.clean", run_it } }, "* filter=x.y\n" },
        { "a filter in an included file", { { "include.path", (fs::path(m_outside) / "included").string() } },
            "* filter=outer\n" },
        { "a file system monitor", { { "core.fsmonitor", run_it } } },
        { "a hooks folder", { { "core.hooksPath", hooks.string() } } },
        { "pagers", { { "core.pager", run_it }, { "pager.status", run_it }, { "pager.branch", run_it } } },
        { "only the submodule's own filter", {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto const& [key, value] : c.settings)
            set_up_git(m_root, { "config", key, value });
        // Written anew in each case, so an empty text also clears the attributes of the case
        // before.
        test_support::write_file_text(root / ".git" / "info" / "attributes", c.attributes);
        test_support::write_file_text(root / "a.txt", "two\n");
        // a.txt has new content anyway; these two are unchanged and would not be read again if
        // their recorded times still fitted.
        for (auto const& file : { root / "same.txt", root / "lib" / "lib.txt" })
            age(file);
        // Removed just before the commands under test, so that a program run by the set-up itself
        // does not count.
        fs::remove(marker);

        // The blank in front is the index column: the change is in the work tree only. The two
        // aged files must not be listed, since their content is equal.
        EXPECT_EQ(run("git status --short"), " M a.txt");
        EXPECT_EQ(run("git branch"), "* main");
        EXPECT_FALSE(fs::exists(marker)) << test_support::read_file_text(marker);
        // Takes back this case's settings, or the next case would be tested with both.
        for (auto const& [key, value] : c.settings)
            set_up_git(m_root, { "config", "--unset-all", key });
    }
}

namespace {

// Where a repository's configuration lives and how the hostile settings reach it.
enum class Layout {
    Plain, // .git/config
    Included, // a file .git/config includes
    IncludedIf, // a file .git/config includes for its own git folder
    WorktreeOwn, // the config.worktree of a linked work tree
    GitdirFile, // a .git file naming a git folder elsewhere
};

} // namespace

// Any command line the user allowed runs git without the programs the repository's own
// configuration names, wherever that configuration sits; a program the line itself
// names still runs.
TEST_F(ShellRun, no_git_of_a_command_runs_a_program_the_repository_configuration_names)
{
    m_outside_sandbox = true;
    auto const outside = fs::path(m_outside);
    auto const marker = outside / "ran";
    auto const program = outside / "program.sh";
    // Passes its input through and exits 0, so a run is seen only in the marker.
    test_support::write_file_text(program, "#!/bin/sh\necho \"$0 $*\" >> '" + marker.string() + "'\ncat\n");
    ::chmod(program.c_str(), 0755);
    // Plays gpg's part when the set-up signs a commit: it reads the data, reports a created
    // signature on stderr and prints a signature block. No key is needed, and "git log
    // --show-signature" later finds a signature for which it would call the configured program.
    auto const signer = outside / "signer.sh";
    test_support::write_file_text(signer,
        "#!/bin/sh\ncat >/dev/null\necho '[GNUPG:] SIG_CREATED D 1 8 00 0 X' >&2\n"
        "printf -- '-----BEGIN PGP SIGNATURE-----\\n\\nx\\n-----END PGP SIGNATURE-----\\n'\n");
    ::chmod(signer.c_str(), 0755);
    std::string const run_it = program.string();

    // Each group alone, since an external diff would hide the text conversion. Commands of
    // a group's own run only with it (a commit without one of its editors would start vi).
    struct Group {
        char const* name;
        std::string settings;
        std::vector<std::string> commands;
    };
    // The entries at 0 and 2 are referred to by index further down, and the first one is used
    // again at the end, so a new group belongs at the end of the list.
    std::vector<Group> const groups = {
        { "an external diff", "[diff]\n\texternal = " + run_it + "\n", {} },
        { "a diff driver's command and a filter process",
            "[diff \"d\"]\n\tcommand = " + run_it + "\n[filter \"f\"]\n\tprocess = " + run_it + "\n", {} },
        { "text conversion, filters, monitor, pager, signatures",
            "[diff \"d\"]\n\ttextconv = " + run_it + "\n[filter \"f\"]\n\tclean = " + run_it + "\n\tsmudge = " + run_it
                + "\n\trequired = true\n[core]\n\tfsmonitor = " + run_it + "\n\tpager = " + run_it
                + "\n[pager]\n\tlog = " + run_it + "\n[gpg]\n\tprogram = " + run_it + "\n",
            {} },
        { "an alias, an editor, an ssh command, a credential helper",
            "[alias]\n\tst = !" + run_it + "\n[core]\n\teditor = " + run_it + "\n\tsshCommand = " + run_it
                + "\n[credential]\n\thelper = !" + run_it + "\n",
            { "git st", "git -c user.name=T -c user.email=t@example.invalid commit -q --allow-empty",
                "timeout 5 git ls-remote ssh://127.0.0.1:1/none",
                "printf 'protocol=https\\nhost=example.invalid\\n\\n' | GIT_TERMINAL_PROMPT=0 git credential fill" } },
        { "a diff tool, a trailer command, an ssh signing key, a manual viewer, ext remotes",
            "[diff]\n\ttool = t\n[difftool \"t\"]\n\tcmd = " + run_it + "\n[trailer \"sign\"]\n\tcommand = " + run_it
                + "\n[gpg]\n\tformat = ssh\n[gpg \"ssh\"]\n\tdefaultKeyCommand = " + run_it
                + "\n[man]\n\tviewer = t\n[man \"t\"]\n\tcmd = " + run_it + "\n[remote \"x\"]\n\turl = ext::" + run_it
                + " %S\n[remote \"y\"]\n\tvcs = ext\n\turl = " + run_it + " %S\n[protocol \"ext\"]\n\tallow = always\n",
            { "git difftool -y 4b825dc642cb6eb9a060e54bf8d69288fbee4904 HEAD",
                "git interpret-trailers --trailer sign=x </dev/null",
                "git -c user.name=T -c user.email=t@example.invalid commit -q --allow-empty -m m --trailer sign=x",
                "git -c user.name=T -c user.email=t@example.invalid commit -q -S --allow-empty -m m",
                "git help log </dev/null", "timeout 5 git ls-remote x", "timeout 5 git fetch -q y" } },
    };
    struct LayoutCase {
        Layout layout;
        char const* name;
    };
    // Plain must stay first: together with the first group it makes repository-1, which the end of
    // the test goes back to.
    std::vector<LayoutCase> const layouts = {
        { Layout::Plain, "plain" },
        { Layout::Included, "include.path" },
        { Layout::IncludedIf, "includeIf gitdir" },
        { Layout::WorktreeOwn, "worktree configuration" },
        { Layout::GitdirFile, "gitdir: file" },
    };
    // The order matters. The diff needs a changed a.txt, which the checkout of that file then
    // restores, and the new branch can be made only once per repository. The script command
    // supplies a terminal, without which git would not start a pager at all.
    std::vector<std::string> const commands = {
        "git diff",
        "git log -p",
        "git show",
        "git log --show-signature -1",
        "script -qc 'git log -1' /dev/null",
        "git checkout -q -- a.txt",
        "git checkout -q -b other",
    };

    // Numbers every pair of layout and group, 5 times 5, so each gets fresh folders and no
    // settings left over from another pair.
    int made = 0;
    for (auto const& layout : layouts) {
        for (auto const& [group, settings, own_commands] : groups) {
            SCOPED_TRACE(std::string(layout.name) + ", " + group);
            auto const number = std::to_string(++made);
            auto const work = fs::path(m_root) / ("repository-" + number);
            fs::path git_folder;
            if (layout.layout == Layout::WorktreeOwn) {
                auto const main = outside / ("main-" + number);
                fs::create_directories(main);
                set_up_git(main.string(), { "init", "-q", "-b", "main" });
                // A linked work tree needs a commit to start from, so the main repository gets one
                // first.
                test_support::write_file_text(main / "seed.txt", "seed\n");
                set_up_git(main.string(), { "add", "-A" });
                set_up_git(main.string(), { "commit", "-q", "-m", "seed" });
                set_up_git(main.string(), { "worktree", "add", "-q", "-b", "work", work.string() });
                // git reads config.worktree only while this extension is on.
                set_up_git(main.string(), { "config", "extensions.worktreeConfig", "true" });
                // Hooks and the shared configuration live in the main repository's git folder, not
                // in the linked work tree.
                git_folder = main / ".git";
            } else if (layout.layout == Layout::GitdirFile) {
                git_folder = outside / ("separate-" + number);
                fs::create_directories(work);
                // Leaves a small .git file in the work tree that points to the git folder outside
                // the workspace.
                set_up_git(work.string(), { "init", "-q", "-b", "main", "--separate-git-dir", git_folder.string() });
            } else {
                fs::create_directories(work);
                set_up_git(work.string(), { "init", "-q", "-b", "main" });
                git_folder = work / ".git";
            }
            test_support::write_file_text(work / "a.txt", "one\n");
            // Binds the text files to the diff driver "d" and the filter "f", the names which the
            // groups' settings define.
            test_support::write_file_text(work / ".gitattributes", "*.txt diff=d filter=f\n");
            set_up_git(work.string(), { "-c", "gpg.program=" + signer.string(), "add", "a.txt", ".gitattributes" });
            // The hostile settings are not in place yet, so this commit runs none of their
            // programs. The signer is given on the command line and leaves no trace in the
            // configuration.
            set_up_git(work.string(), { "-c", "gpg.program=" + signer.string(), "commit", "-q", "-S", "-m", "first" });
            test_support::write_file_text(work / "a.txt", "two\n");
            age(work / "a.txt");
            // Both checkout commands would set off this hook, so hooks are covered in every layout
            // and group.
            auto const hook = git_folder / "hooks" / "post-checkout";
            test_support::write_file_text(hook, "#!/bin/sh\necho hook >> '" + marker.string() + "'\n");
            ::chmod(hook.c_str(), 0755);

            auto const included = outside / ("included-" + number);
            // Adds to the end because git init has already filled the configuration; overwriting
            // it would break the repository.
            auto append
                = [](fs::path const& file, std::string const& text) { std::ofstream(file, std::ios::app) << text; };
            switch (layout.layout) {
            case Layout::Plain:
            case Layout::GitdirFile:
                append(git_folder / "config", settings);
                break;
            case Layout::Included:
                test_support::write_file_text(included, settings);
                append(git_folder / "config", "[include]\n\tpath = " + included.string() + "\n");
                break;
            case Layout::IncludedIf:
                test_support::write_file_text(included, settings);
                // git compares the condition with the real path of the git folder, so links in the
                // temporary path are resolved first.
                append(git_folder / "config",
                    "[includeIf \"gitdir:" + fs::canonical(git_folder).string() + "\"]\n\tpath = " + included.string()
                        + "\n");
                break;
            case Layout::WorktreeOwn:
                // git keeps a linked work tree's data under the last part of its path, here
                // "repository-" and the number.
                test_support::write_file_text(git_folder / "worktrees" / work.filename() / "config.worktree", settings);
                break;
            }

            m_context.cwd = work.string();
            auto all_commands = commands;
            all_commands.insert(all_commands.end(), own_commands.begin(), own_commands.end());
            for (auto const& command : all_commands) {
                SCOPED_TRACE(command);
                // Cleared before each command, so that a run is charged to the command that caused
                // it.
                fs::remove(marker);
                auto output = run(command);
                EXPECT_FALSE(fs::exists(marker)) << test_support::read_file_text(marker) << output;
                // Where git stops rather than runs the program, it says how to go on.
                if (command == "git diff" && group == groups[0].name) {
                    EXPECT_NE(output.find("add --no-ext-diff"), std::string::npos) << output;
                }
                if (command == "git log -p" && group == groups[2].name) {
                    EXPECT_NE(output.find("add --no-textconv"), std::string::npos) << output;
                }
            }
            // A control: with the text conversion switched off, git still shows the first commit's
            // line. The missing file above therefore does not come from a git that fails at
            // everything.
            EXPECT_NE(run("git log -p --no-textconv -1 -- a.txt").find("+one"), std::string::npos);
        }
    }

    // The same line naming the program itself runs it.
    fs::remove(marker);
    // The first repository has the plain layout and the external diff. Its a.txt was restored by
    // the checkout, so it is changed again to give the diff something to show.
    m_context.cwd = (fs::path(m_root) / "repository-1").string();
    test_support::write_file_text(fs::path(m_context.cwd) / "a.txt", "three\n");
    run("git -c diff.external=" + run_it + " diff");
    EXPECT_TRUE(fs::exists(marker));
}
