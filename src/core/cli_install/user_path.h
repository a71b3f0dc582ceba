#pragma once

#include "base/error.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// The user's own search path, which terminals opened later start with: a list of
// folders kept in one store. The installer adds the folder of an installed command
// and takes it away again; the running program's environment is never changed.
namespace zephrin::cli_install {

// Where the user's search path lives. Implementations block on their storage and hold
// no lock: a change another program makes between a read and a write is lost.
class UserPathStore {
public:
    virtual ~UserPathStore() = default;

    // The stored value, folders separated by ";"; "" when none is stored. An error
    // carries the OS error's text alone.
    [[nodiscard]] virtual ErrorOr<std::string> read() = 0;
    // Replaces the stored value; "" removes it.
    [[nodiscard]] virtual ErrorOr<void> write(std::string const& value) = 0;
    // Tells running programs that the value changed. Sent after every update, changed
    // or not.
    virtual void announce_change() = 0;
};

// The managed line of the user's login profile (~/.profile), which appends the stored
// folders to PATH:
//     export PATH="$PATH:/folder/one:/folder/two" # <marker>
// The rest of the profile is kept byte for byte; a profile that is a link is written
// through the link. Nothing can be announced to running programs on this platform: a
// new login reads the profile, so announce_change only counts the calls.
class ProfileLineStore final : public UserPathStore {
public:
    explicit ProfileLineStore(std::filesystem::path profile);
    // ~/.profile of the user the program runs as.
    static ProfileLineStore for_user();

    ErrorOr<std::string> read() override;
    ErrorOr<void> write(std::string const& value) override;
    void announce_change() override { ++m_announcements; }

    int announcements() const { return m_announcements; }
    std::filesystem::path const& profile() const { return m_profile; }

private:
    std::filesystem::path m_profile;
    int m_announcements { 0 };
};

// The comment that marks the program's line in the profile.
inline constexpr std::string_view PROFILE_LINE_MARKER = "# user PATH of the installed terminal commands (Zephrin)";

// The form in which two entries are compared: trimmed of white space, double quotes
// stripped at both ends, then every trailing "\" and "/", then ASCII letters lowered.
std::string path_entry_key(std::string_view entry);

// The value's entries: split at ";", each trimmed, empty ones dropped.
std::vector<std::string> path_entries(std::string_view value);

enum class PathChange {
    Add,
    Remove,
};

// Adds the folder at the end of the stored value unless an entry has its key, or
// removes every entry with its key. The value is rewritten (from its entries, joined
// with ";") only when it changes; the change is announced either way. Gives whether
// the value was rewritten. Fails with "Cannot open the user PATH: <error>" or
// "Cannot update the user PATH: <error>".
[[nodiscard]] ErrorOr<bool> update_user_path(std::filesystem::path const& folder, PathChange, UserPathStore&);

// Whether this process's PATH lists the folder, compared component by component: a
// trailing "/" or a doubled one makes no difference, letter case does.
bool process_path_lists(std::filesystem::path const& folder);

} // namespace zephrin::cli_install
