#pragma once

#include "agent/runtime/host_command.h"
#include "base/error.h"
#include "base/files/private_folder.h"

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// How the program drives the system's ssh client, shared by the agent's ssh_run tool and
// the connection test of the settings page: the pieces of the argument list that guard
// against option injection, and the password handed to ssh through its password-prompt
// program. The password never appears in an argument, a variable or a log: it sits in a
// file readable by the user alone, in a private folder made for one run and removed
// after it; the prompt program gets only that file's path.
namespace zephrin::agent {

// The variables of ssh's password-prompt mechanism, in the order they are set.
inline constexpr std::array<std::string_view, 5> ASKPASS_ENV_NAMES
    = { "TAVO_SSH_ASKPASS", "TAVO_SSH_PASSWORD_FILE", "SSH_ASKPASS", "SSH_ASKPASS_REQUIRE", "DISPLAY" };

inline constexpr std::string_view ASKPASS_FOLDER_PREFIX = "tavo-ssh-askpass-";

// A private folder "tavo-ssh-askpass-XXXXXX" (mkdtemp: new, 0700) holding the file
// "password" (0600). The object owns the folder and removes it with everything in it
// when it goes; a removal that fails is ignored. Move-only; one thread at a time.
class SshPasswordFolder {
public:
    // Makes the folder in `parent`; the error is the system's.
    [[nodiscard]] static ErrorOr<SshPasswordFolder> create(std::filesystem::path const& parent);

    // Writes the password's bytes, nothing before or after, into a new file "password".
    [[nodiscard]] ErrorOr<void> write_password(std::string_view password) const;

    std::filesystem::path const& folder() const { return m_folder.path(); }
    std::filesystem::path password_file() const { return m_folder.path() / "password"; }

private:
    explicit SshPasswordFolder(PrivateFolder folder)
        : m_folder(std::move(folder))
    {
    }

    PrivateFolder m_folder;
};

// Sets the five prompt variables for a run whose password is in `password_file`: each
// replaces every pair of its name. DISPLAY becomes "tavo:0" only when no non-empty one is
// there already (ssh asks the prompt program only with a display).
void apply_askpass_environment(
    EnvironmentPairs& env, std::filesystem::path const& password_file, std::string const& prompt_program);

// What one ssh run of the agent needs: its complete environment and, for a server with a
// password, the folder of the password file, which goes when the record goes.
struct AskpassSetup {
    EnvironmentPairs env;
    std::optional<SshPasswordFolder> password_folder;
};

// The inherited pairs without the prompt's secrets; with a password, also the password
// file in a new folder below `parent` and the prompt variables. Fails with the system's
// error when the folder or the file cannot be made (nothing is left behind then), and
// when there is a password but no prompt program to hand it to.
[[nodiscard]] ErrorOr<AskpassSetup> ssh_prepare_askpass(std::optional<std::string> const& password,
    EnvironmentPairs pairs, std::string const& prompt_program, std::filesystem::path const& parent = tool_temp_dir());

// The destination argument: "user@host" with a user that is not blank, else the host,
// both trimmed. A host or user that begins with "-" is refused: ssh would read it as an
// option. Callers put "--" before it as well.
[[nodiscard]] ErrorOr<std::string> ssh_destination(std::string_view user, std::string_view host);

// How many leading "~/" an identity path loses when it is taken into the home folder.
enum class TildePrefixes {
    One,
    All,
};

// "~" alone is the home folder, "~/rest" the home folder joined with the rest; anything
// else stays as written.
std::string expand_identity_path(std::string_view path, std::filesystem::path const& home, TildePrefixes);

// The options that make ssh try the password alone, asked once (with "BatchMode=no",
// which each caller places itself).
std::vector<std::string> ssh_password_options();

} // namespace zephrin::agent
