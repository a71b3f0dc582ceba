#pragma once

// A set-user-id root program for tests of what a child may gain: a copy of `id`, which
// prints "euid=0(root)" when it runs with more rights than its caller's. Its caller must
// be another user for that to show, so the command runs it through `setpriv` as nobody.
// Making it needs root; a file system mounted nosuid (or a test run under
// no_new_privs itself) keeps it from ever gaining, which `gains_rights` tells.

#include "base/process/process.h"
#include "support/child_run.h"
#include "support/temp_dir.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace zephrin::test_support {

class SetUserIdProgram {
public:
    // What `id` prints when the program ran with root's rights for an unprivileged caller.
    static constexpr char const GAINED[] = "euid=0(root)";

    // Makes `name` in a new folder below `parent`, which every user must be able to pass.
    SetUserIdProgram(std::filesystem::path const& parent, std::string const& name)
    {
        if (::geteuid() != 0) {
            m_unavailable = "a set-user-id root program can only be made by root";
            return;
        }
        m_temp.emplace("set-user-id", parent);
        if (m_temp->path.empty()) {
            m_unavailable = "mkdtemp failed";
            return;
        }
        m_folder = m_temp->path;
        m_program = m_folder / name;
        std::error_code error;
        std::filesystem::copy_file("/usr/bin/id", m_program, error);
        if (error || ::chmod(m_folder.c_str(), 0755) != 0 || ::chmod(m_program.c_str(), 04755) != 0) {
            m_unavailable = "could not copy /usr/bin/id as a set-user-id program";
            return;
        }
        if (::access("/usr/bin/setpriv", X_OK) != 0) {
            m_unavailable = "setpriv (util-linux) is missing";
            return;
        }
        // The control: run plainly, the program must gain rights, or the tests prove nothing.
        process::RunOptions options;
        options.spawn.program = "/bin/sh";
        options.spawn.arguments = { "-c", as_nobody(m_program.string()) };
        auto output = run_child(std::move(options));
        if (!output || output->stdout_text.find(GAINED) == std::string::npos)
            m_unavailable = "a set-user-id program gains no rights here (nosuid, or the tests run under no_new_privs)";
    }
    SetUserIdProgram(SetUserIdProgram const&) = delete;
    SetUserIdProgram& operator=(SetUserIdProgram const&) = delete;

    // Why the program cannot show a gain of rights here; none when it can.
    std::optional<std::string> const& unavailable() const { return m_unavailable; }
    std::filesystem::path const& folder() const { return m_folder; }
    std::filesystem::path const& program() const { return m_program; }

    // A shell command that runs `command` as nobody, who has no rights of its own.
    static std::string as_nobody(std::string const& command)
    {
        return "setpriv --reuid=65534 --regid=65534 --clear-groups -- " + command;
    }

private:
    std::optional<TempDir> m_temp;
    std::filesystem::path m_folder;
    std::filesystem::path m_program;
    std::optional<std::string> m_unavailable;
};

} // namespace zephrin::test_support
