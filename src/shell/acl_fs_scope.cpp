#include "shell/acl_fs_scope.h"

#include "shell/acl_scope.h"
#include "shell/app.h"

#include <algorithm>
#include <fmt/format.h>
#include <mutex>
#include <sys/stat.h>

namespace zephrin::shell {

namespace fs = std::filesystem;

namespace {

    // Nothing when resolving fails, which the caller treats as a refusal.
    std::optional<PathComponents> resolve_links(std::span<std::string const> components)
    {
        auto resolved = real_path(join_path_components(components));
        if (!resolved)
            return std::nullopt;
        return normalise_absolute_path(resolved->string());
    }

    bool starts_with(std::span<std::string const> path, std::span<std::string const> prefix)
    {
        return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
    }

} // namespace

std::optional<fs::path> real_path(fs::path const& path)
{
    // As many links as the kernel follows in one path before it gives up with ELOOP.
    constexpr int MAX_LINKS = 40;
    fs::path next = path;
    for (int followed = 0; followed <= MAX_LINKS; ++followed) {
        std::error_code error;
        fs::path resolved = fs::weakly_canonical(next, error);
        if (error)
            return std::nullopt;
        // weakly_canonical stops at the first component that does not exist; when that
        // is a link whose target is missing, opening the path would create the target.
        struct stat info { };
        if (::lstat(resolved.c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
            return resolved;
        fs::path target = fs::read_symlink(resolved, error);
        if (error)
            return std::nullopt;
        next = target.is_absolute() ? target : resolved.parent_path() / target;
    }
    return std::nullopt;
}

FsScope::FsScope(BaseDirectories folders)
    : m_folders(std::move(folders))
    , m_folder_components(folder_components(m_folders))
{
}

std::shared_ptr<FsScope> FsScope::of(App& app)
{
    if (auto scope = app.state<FsScope>())
        return scope;
    // Two first uses at once make two scopes; the first one registered stays.
    app.manage(std::make_shared<FsScope>(resolve_base_directories(app.folders())));
    return app.state<FsScope>();
}

void FsScope::allow_file(fs::path const& path) { add(path, EntryKind::File); }

void FsScope::allow_directory(fs::path const& path, Recursive recursive)
{
    add(path, recursive == Recursive::Yes ? EntryKind::RecursiveDirectory : EntryKind::Directory);
}

void FsScope::add(fs::path const& path, EntryKind kind)
{
    auto components = normalise_absolute_path(path.string());
    if (!components)
        return;
    auto resolved = resolve_links(*components);
    RuntimeEntry entry { *components, resolved ? std::move(*resolved) : *components, kind };
    std::unique_lock lock(m_mutex);
    m_runtime.push_back(std::move(entry));
}

bool FsScope::judge(
    std::span<std::string const> path, FolderComponents const& folders, CallScopes const* scopes, Form form) const
{
    auto covers = [&](PathPattern const& pattern) { return pattern.matches(path, folders); };
    if (scopes && std::ranges::any_of(scopes->denied().paths, covers))
        return false;
    if (scopes && std::ranges::any_of(scopes->allowed().paths, covers))
        return true;
    std::shared_lock lock(m_mutex);
    return std::ranges::any_of(m_runtime, [&](RuntimeEntry const& entry) {
        PathComponents const& allowed = form == Form::Written ? entry.path : entry.resolved;
        switch (entry.kind) {
        case EntryKind::File:
            return std::ranges::equal(path, allowed);
        case EntryKind::Directory:
            return starts_with(path, allowed) && path.size() <= allowed.size() + 1;
        case EntryKind::RecursiveDirectory:
            return starts_with(path, allowed);
        }
        return false;
    });
}

ErrorOr<fs::path> FsScope::check(std::string_view text, CallScopes const* scopes) const
{
    auto refuse = [&] { return make_error(fmt::format("forbidden path: {}", text), ErrorKind::PermissionDenied); };
    // The system would cut the path at a NUL and open something else than was judged.
    if (text.find('\0') != std::string_view::npos)
        return refuse();
    auto written = normalise_absolute_path(text);
    if (!written)
        return refuse();
    if (!judge(*written, m_folder_components, scopes, Form::Written))
        return refuse();

    // The same decision for the path a link would lead to, against folders whose links
    // are resolved alike. Only when some link is on the way: the common case costs one
    // resolution of the path.
    auto resolved = resolve_links(*written);
    if (!resolved)
        return refuse();
    if (*resolved != *written) {
        FolderComponents resolved_folders;
        for (size_t i = 0; i < m_folder_components.size(); ++i) {
            if (m_folder_components[i])
                resolved_folders[i] = resolve_links(*m_folder_components[i]);
        }
        if (!judge(*resolved, resolved_folders, scopes, Form::Resolved))
            return refuse();
    }
    return fs::path(join_path_components(*written));
}

} // namespace zephrin::shell
