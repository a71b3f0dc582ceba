/*
 * Gives the install tests a throwaway home folder and environment, an in-memory user search path
 * that counts its calls and can be told to fail, and small helpers for scripts and file modes.
 * Tests set the failures and the value directly, run an installer, then read the counters.
 */
#pragma once

#include "core/cli_install/user_path.h"
#include "support/file_text.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace zephrin::cli_install::testing {

namespace fs = std::filesystem;

using test_support::write_file_text;

inline void write_script(fs::path const& path, std::string const& body)
{
    write_file_text(path, "#!/bin/sh\n" + body + "\n");
    // Replaces the mode with 0744: the owner may run the script, others may only read it.
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// Follows links and drops the set-id and sticky bits.
inline mode_t mode_of(fs::path const& path) { return static_cast<mode_t>(fs::status(path).permissions()) & 0777; }

// The user's search path held in memory, with a record of what reached it.
struct FakeUserPath final : UserPathStore {
    std::string value;
    int reads = 0;
    int writes = 0;
    int announcements = 0;
    std::optional<std::string> read_failure;
    std::optional<std::string> write_failure;

    ErrorOr<std::string> read() override
    {
        // Counted before the failure check, so a refused read shows up too; a refused write is not
        // counted and leaves the value as it was.
        ++reads;
        if (read_failure)
            return make_error(*read_failure);
        return value;
    }
    ErrorOr<void> write(std::string const& text) override
    {
        if (write_failure)
            return make_error(*write_failure);
        ++writes;
        value = text;
        return {};
    }
    void announce_change() override { ++announcements; }
};

// A private home with its XDG data folder, and a PATH that lists none of its folders.
struct TempHome {
    // The order of the members matters: the later ones are built from the paths above them, and on
    // destruction the variables go before the folder they point into.
    test_support::TempDir root { "zephrin-cli-install" };
    fs::path home = root.path / "home";
    fs::path data = home / ".local" / "share";
    test_support::ScopedEnv home_variable { "HOME", home.string() };
    test_support::ScopedEnv data_variable { "XDG_DATA_HOME", data.string() };
    test_support::ScopedEnv path_variable { "PATH", "/usr/local/bin:/usr/bin:/bin" };
    test_support::ScopedEnv appimage { "APPIMAGE", std::nullopt };
    test_support::ScopedEnv flatpak { "FLATPAK_ID", std::nullopt };

    // Only the home is created, so a test can tell whether an install made the data folder.
    TempHome() { fs::create_directories(home); }

    fs::path config() const { return home / ".veltrix" / "agent"; }
};

} // namespace zephrin::cli_install::testing
