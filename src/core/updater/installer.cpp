#include "core/updater/installer.h"

#include "base/atomic_file.h"

#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>
#include <string>

namespace zephrin::updater {

namespace {

    // $1: the process to wait for (0: none), $2: the package, $3: the install folder.
    // Values arrive as arguments and are always quoted, never pasted into the script.
    constexpr char const* INSTALL_SCRIPT = R"sh(
pid=$1
package=$2
target=$3
if [ "$pid" != 0 ]; then
    waited=0
    while kill -0 "$pid" 2>/dev/null && [ "$waited" -lt 1200 ]; do
        sleep 0.1
        waited=$((waited + 1))
    done
fi
status=1
staging=$(mktemp -d "$target/.zephrin-update.XXXXXX") || exit 1
if tar -xzf "$package" -C "$staging" --no-same-owner; then
    if cp -R -p --remove-destination -- "$staging/." "$target/"; then
        status=0
    fi
fi
rm -rf -- "$staging" "$(dirname -- "$package")"
exit "$status"
)sh";

} // namespace

ErrorOr<std::filesystem::path> executable_folder()
{
    std::error_code error;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return make_error(fmt::format("cannot find the program's folder: {}", error.message()), ErrorKind::Io);
    return executable.parent_path();
}

ErrorOr<process::Child> start_installer(std::string_view package, InstallerOptions const& options)
{
    if (package.size() < 2 || static_cast<unsigned char>(package[0]) != 0x1f
        || static_cast<unsigned char>(package[1]) != 0x8b)
        return make_error("the update package is not a gzip-compressed tar archive", ErrorKind::InvalidInput);
    std::error_code error;
    if (!options.install_dir.is_absolute() || !std::filesystem::is_directory(options.install_dir, error))
        return make_error(
            fmt::format("the install folder {} is not a folder", options.install_dir.string()), ErrorKind::NotFound);

    std::string folder_template = (options.temp_root / "zephrin-update-XXXXXX").string();
    if (::mkdtemp(folder_template.data()) == nullptr)
        return make_error(Error::from_errno("cannot create the update's temporary folder", errno));
    std::filesystem::path folder = folder_template;
    std::filesystem::path archive = folder / "update.tar.gz";
    if (auto written = write_file_atomically(archive, package, { .mode = 0600 }); !written) {
        std::filesystem::remove_all(folder, error);
        return std::unexpected(written.error());
    }

    process::SpawnOptions spawn;
    spawn.program = "/bin/sh";
    spawn.arguments = { "-c", INSTALL_SCRIPT, "zephrin-installer", std::to_string(options.wait_for), archive.string(),
        options.install_dir.string() };
    spawn.stdout_stream = process::Stream::Null;
    spawn.stderr_stream = process::Stream::Null;
    auto child = process::Child::spawn(spawn);
    if (!child) {
        std::filesystem::remove_all(folder, error);
        return make_error(fmt::format("cannot start the installer: {}", child.error().message), child.error().kind);
    }
    return std::move(*child);
}

} // namespace zephrin::updater
