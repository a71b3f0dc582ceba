/*
 * Prepares how a tool's child is started and where its files go, with one form for a plain system
 * and one for a Flatpak sandbox, chosen by in_sandbox at each call. host_command only fills a
 * SpawnOptions and starts nothing; in the sandbox form it also asks tool_temp_dir for the folder
 * to pass as TMPDIR. The environment reader and the folder probe stand on their own.
 */
#include "agent/runtime/host_command.h"

#include "base/files/paths.h"
#include "base/text/uuid.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

extern char** environ;

namespace zephrin::agent {

namespace {

    bool in_sandbox() { return process::environment_variable("FLATPAK_ID").has_value(); }

} // namespace

EnvironmentPairs current_environment_pairs()
{
    EnvironmentPairs pairs;
    // Held for the whole walk, since a change of the environment may move the array and free its
    // strings.
    auto lock = process::lock_environment();
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        auto equals = text.find('=');
        if (equals == std::string_view::npos)
            continue;
        // Cut at the first "=", so "A=b=c" gives the name "A" and the value "b=c".
        pairs.emplace_back(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
    return pairs;
}

std::filesystem::path tool_temp_dir()
{
    if (!in_sandbox())
        return paths::temp_dir();
    std::filesystem::path base;
    if (auto cache = process::environment_variable("XDG_CACHE_HOME"))
        base = *cache;
    else
        base = paths::home_dir() / ".cache";
    auto folder = base / "tavo-tmp";
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    // An existing folder is no error for create_directories. When the folder can't be made, the
    // system's temporary folder is used.
    if (error || !std::filesystem::is_directory(folder, error))
        return paths::temp_dir();
    return folder;
}

process::SpawnOptions host_command(
    std::string program, std::vector<std::string> arguments, std::filesystem::path const& folder, ChildEnv const& env)
{
    process::SpawnOptions options;
    options.stdin_stream = process::Stream::Null;
    options.stdout_stream = process::Stream::Pipe;
    options.stderr_stream = process::Stream::Pipe;
    options.privileges = process::Privileges::NoNewPrivileges;

    if (in_sandbox()) {
        // flatpak-spawn itself keeps the program's environment and folder; the child on
        // the host gets its folder and variables through the options.
        options.program = "flatpak-spawn";
        // Options for flatpak-spawn must all stand before the program; what follows it belongs to
        // the program itself. The inherited pairs are not passed in this form.
        options.arguments = { "--host", "--watch-bus", "--directory=" + folder.string() };
        for (auto const& [name, value] : env.forwarded)
            options.arguments.push_back(fmt::format("--env={}={}", name, value));
        options.arguments.push_back("--env=TMPDIR=" + tool_temp_dir().string());
        options.arguments.push_back(std::move(program));
        for (auto& argument : arguments)
            options.arguments.push_back(std::move(argument));
        return options;
    }

    options.program = std::move(program);
    options.arguments = std::move(arguments);
    options.working_directory = folder;
    options.inherit_environment = process::InheritEnvironment::No;
    // A later pair of the same name replaces an earlier one, as the spawn applies them.
    for (auto const* pairs : { &env.inherited, &env.forwarded }) {
        for (auto const& [name, value] : *pairs)
            options.environment.push_back({ name, value });
    }
    return options;
}

FolderAccess folder_access_probe(std::filesystem::path const& folder)
{
    DIR* listing = ::opendir(folder.c_str());
    if (!listing)
        return {};
    ::closedir(listing);

    // The process id and a random UUID keep probes made at the same time apart, and O_EXCL makes
    // open fail rather than use a file that is already there.
    auto probe = folder / fmt::format(".tavo-access-check-{}-{}", ::getpid(), random_uuid_v4());
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    // Whatever stops the file from being made counts as not writable, a full disk as well as
    // missing rights.
    if (fd < 0)
        return { .readable = true, .writable = false };
    ::close(fd);
    ::unlink(probe.c_str());
    return { .readable = true, .writable = true };
}

} // namespace zephrin::agent
