/*
 * Prepares the parts of an ssh run that come from a server's settings: the destination, the
 * identity path, the options for a password login, and the environment with the password file
 * behind it. ssh_prepare_askpass joins the password steps in a fixed order: strip the environment,
 * make the private folder, write the file, then point the prompt variables at it. The setup it
 * returns owns that folder, so the path in the environment holds only while the setup, or whoever
 * takes the folder from it, lives.
 */
#include "agent/tools/ssh_client.h"

#include "agent/text/text.h"
#include "agent/tools/ssh_servers.h"
#include "base/files/fd.h"
#include "base/text/unicode.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace zephrin::agent {

namespace {

    // An environment kept as a list of pairs can hold a name more than once, so all of its pairs
    // go, not just the first.
    void remove_named(EnvironmentPairs& env, std::string_view name)
    {
        std::erase_if(env, [&](auto const& pair) { return pair.first == name; });
    }

} // namespace

ErrorOr<SshPasswordFolder> SshPasswordFolder::create(std::filesystem::path const& parent)
{
    // No one can plant or watch the file about to hold the password in a private folder.
    return SshPasswordFolder(TRY(PrivateFolder::create(parent, ASKPASS_FOLDER_PREFIX)));
}

ErrorOr<void> SshPasswordFolder::write_password(std::string_view password) const
{
    auto file = password_file();
    // O_EXCL makes a second write into the same folder fail instead of overwriting, and O_CLOEXEC
    // keeps the descriptor out of a child started in the meantime.
    int raw = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (raw < 0)
        return std::unexpected(Error::from_errno("", errno));
    UniqueFd fd(raw);
    TRY(write_all(fd.get(), password));
    // Closed by hand because a write error may show up only here; release() takes the descriptor
    // from the guard first, so it is not closed twice.
    if (::close(fd.release()) != 0)
        return std::unexpected(Error::from_errno("", errno));
    return {};
}

void apply_askpass_environment(
    EnvironmentPairs& env, std::filesystem::path const& password_file, std::string const& prompt_program)
{
    bool const has_display = std::any_of(
        env.begin(), env.end(), [](auto const& pair) { return pair.first == "DISPLAY" && !pair.second.empty(); });
    auto set = [&](std::string_view name, std::string value) {
        remove_named(env, name);
        env.emplace_back(std::string(name), std::move(value));
    };
    set("TAVO_SSH_ASKPASS", "1");
    set("TAVO_SSH_PASSWORD_FILE", unicode::decode_utf8_lossy(password_file.string()));
    set("SSH_ASKPASS", prompt_program);
    set("SSH_ASKPASS_REQUIRE", "force");
    if (!has_display)
        set("DISPLAY", "tavo:0");
}

ErrorOr<AskpassSetup> ssh_prepare_askpass(std::optional<std::string> const& password, EnvironmentPairs pairs,
    std::string const& prompt_program, std::filesystem::path const& parent)
{
    AskpassSetup setup;
    // Comes before the early return, so a run without a password gets the stripped environment as
    // well.
    setup.env = drop_ssh_secret_env(std::move(pairs));
    if (!password)
        return setup;
    // Tested before the folder is made, so this failure has nothing on disk to remove.
    if (prompt_program.empty())
        return make_error("no password prompt program is configured", ErrorKind::NotFound);
    auto folder = TRY(SshPasswordFolder::create(parent));
    // A failed write drops the folder with the file on the way out.
    TRY(folder.write_password(*password));
    apply_askpass_environment(setup.env, folder.password_file(), prompt_program);
    setup.password_folder = std::move(folder);
    return setup;
}

ErrorOr<std::string> ssh_destination(std::string_view user, std::string_view host)
{
    auto trimmed_user = trim(user);
    auto trimmed_host = trim(host);
    // Both checks look at the trimmed text, so blanks in front of a "-" do not hide it.
    if (trimmed_host.starts_with('-'))
        return make_error(
            "The SSH host must not begin with \"-\": ssh would read it as an option.", ErrorKind::InvalidInput);
    if (trimmed_user.starts_with('-'))
        return make_error(
            "The SSH user must not begin with \"-\": ssh would read it as an option.", ErrorKind::InvalidInput);
    if (trimmed_user.empty())
        return std::string(trimmed_host);
    return std::string(trimmed_user) + "@" + std::string(trimmed_host);
}

std::string expand_identity_path(std::string_view path, std::filesystem::path const& home, TildePrefixes prefixes)
{
    if (path == "~")
        return unicode::decode_utf8_lossy(home.string());
    if (!path.starts_with("~/"))
        return std::string(path);
    // "~/~/keys/id" becomes "~/keys/id" below the home folder with One, and "keys/id" below it
    // with All.
    do
        path.remove_prefix(2);
    while (prefixes == TildePrefixes::All && path.starts_with("~/"));
    // Joined as text: a rest that begins with "/" stays below the home folder.
    std::string joined = home.string();
    if (!joined.ends_with('/'))
        joined += '/';
    joined += path;
    return unicode::decode_utf8_lossy(joined);
}

std::vector<std::string> ssh_password_options()
{
    // With a single prompt a wrong password fails at once; a second one would only get the same
    // file's content again.
    return { "-o", "PreferredAuthentications=password,keyboard-interactive", "-o", "PubkeyAuthentication=no", "-o",
        "NumberOfPasswordPrompts=1" };
}

} // namespace zephrin::agent
