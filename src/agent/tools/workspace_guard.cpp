#include "agent/tools/workspace_guard.h"

#include "agent/paths/agent_paths.h"
#include "agent/text/text.h"
#include "base/files/paths.h"
#include "base/process/process.h"
#include "base/text/ascii.h"
#include "base/text/unicode.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fmt/format.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace zephrin::agent {

namespace {

    // The kernel gives up after 40 links on one lookup; so does the walk below.
    constexpr int MAX_LINK_HOPS = 40;

    bool path_exists_itself(std::string const& path)
    {
        struct stat info { };
        return ::lstat(path.c_str(), &info) == 0;
    }

    std::string join_component(std::string const& folder, std::string_view name)
    {
        if (folder.ends_with('/'))
            return folder + std::string(name);
        return folder + "/" + std::string(name);
    }

    std::string parent_of(std::string const& folder)
    {
        auto slash = folder.rfind('/');
        if (slash == std::string::npos || slash == 0)
            return "/";
        return folder.substr(0, slash);
    }

    // Where opening the absolute path with O_CREAT would put the file: every existing
    // component is followed as the kernel follows it (a dangling link included, whose target
    // a create makes), and the part from the first missing component on is taken as
    // written. realpath cannot answer this, because it fails on a dangling link.
    ErrorOr<std::string> follow_links_to_creation_target(std::string const& absolute)
    {
        // Components still to walk, the next one last.
        std::vector<std::string> pending;
        for (auto piece : ascii::split_non_empty(absolute, "/"))
            pending.emplace_back(piece);
        std::reverse(pending.begin(), pending.end());

        std::string resolved = "/";
        bool missing = false;
        int hops = 0;
        while (!pending.empty()) {
            std::string name = std::move(pending.back());
            pending.pop_back();
            if (name == ".")
                continue;
            if (name == "..") {
                resolved = parent_of(resolved);
                continue;
            }
            std::string candidate = join_component(resolved, name);
            struct stat info { };
            if (missing || ::lstat(candidate.c_str(), &info) != 0) {
                // Past a missing component nothing can be followed; a create there fails anyway.
                missing = true;
                resolved = std::move(candidate);
                continue;
            }
            if (!S_ISLNK(info.st_mode)) {
                resolved = std::move(candidate);
                continue;
            }
            if (++hops > MAX_LINK_HOPS)
                return make_error(Error::from_errno("readlink", ELOOP));
            std::array<char, PATH_MAX> buffer {};
            ssize_t length = ::readlink(candidate.c_str(), buffer.data(), buffer.size());
            if (length < 0)
                return make_error(Error::from_errno("readlink", errno));
            if (static_cast<size_t>(length) >= buffer.size())
                return make_error(Error::from_errno("readlink", ENAMETOOLONG));
            std::string_view target(buffer.data(), static_cast<size_t>(length));
            if (target.starts_with('/'))
                resolved = "/";
            auto pieces = ascii::split_non_empty(target, "/");
            for (auto piece = pieces.rbegin(); piece != pieces.rend(); ++piece)
                pending.emplace_back(*piece);
        }
        return resolved;
    }

    bool name_is_key_file(std::string_view name)
    {
        for (std::string_view stem : { "id_rsa", "id_dsa", "id_ecdsa", "id_ed25519" }) {
            if (name == stem)
                return true;
            if (name.size() == stem.size() + 4 && name.starts_with(stem) && name.ends_with(".pub"))
                return true;
        }
        for (std::string_view extension : { ".pem", ".key", ".p12", ".pfx", ".keystore", ".jks" }) {
            if (name.ends_with(extension))
                return true;
        }
        return false;
    }

} // namespace

ErrorOr<std::string> canonical_path_text(std::string_view path)
{
    std::string text(path);
    if (text.find('\0') != std::string::npos)
        return make_error(Error::from_errno("realpath", EINVAL));
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(text.c_str(), nullptr), &std::free);
    if (!real)
        return make_error(Error::from_errno("realpath", errno));
    return std::string(real.get());
}

bool path_within(std::string_view root, std::string_view path)
{
    std::string root_text = path_resolve("", root);
    std::string path_text = path_resolve("", path);
    auto root_pieces = ascii::split_non_empty(root_text, "/");
    auto path_pieces = ascii::split_non_empty(path_text, "/");
    if (path_pieces.size() < root_pieces.size())
        return false;
    for (size_t i = 0; i < root_pieces.size(); ++i) {
        if (root_pieces[i] != path_pieces[i])
            return false;
    }
    return true;
}

bool workspace_contains(std::string_view root, std::string_view path)
{
    // A folder reported with a NUL would be cut short by the next system call that uses it.
    if (root.find('\0') != std::string_view::npos || path.find('\0') != std::string_view::npos)
        return false;
    auto real_root = canonical_path_text(root);
    auto real_path = canonical_path_text(path);
    if (real_root && real_path)
        return path_within(*real_root, *real_path);
    return path_within(root, path);
}

namespace {

    // The path below `from` (both normalised) moved below `to`.
    std::string moved_below(std::string const& from, std::string const& to, std::string const& path)
    {
        auto from_pieces = ascii::split_non_empty(from, "/");
        auto pieces = ascii::split_non_empty(path, "/");
        std::string moved = to;
        for (size_t i = from_pieces.size(); i < pieces.size(); ++i) {
            if (!moved.ends_with('/'))
                moved += '/';
            moved += pieces[i];
        }
        return moved;
    }

} // namespace

std::optional<std::string> workspace_spelling(std::string_view root, std::string_view folder)
{
    if (root.find('\0') != std::string_view::npos || folder.find('\0') != std::string_view::npos)
        return std::nullopt;
    std::string lexical_root = path_resolve("", root);
    std::string lexical_folder = path_resolve("", folder);
    auto real_root = canonical_path_text(lexical_root);
    auto real_folder = canonical_path_text(lexical_folder);
    if (!real_root || !real_folder)
        return path_within(lexical_root, lexical_folder) ? std::optional(lexical_folder) : std::nullopt;
    if (!path_within(*real_root, *real_folder))
        return std::nullopt;
    if (path_within(lexical_root, lexical_folder))
        return lexical_folder;
    return moved_below(*real_root, lexical_root, *real_folder);
}

bool is_credential_path(std::string_view path)
{
    std::string text = unicode::to_lower(path_resolve_dir(path));
    auto pieces = ascii::split_non_empty(text, "\\/");
    std::string_view name = pieces.empty() ? std::string_view {} : pieces.back();

    if (name == ".env")
        return true;
    for (std::string_view sample : { ".env.sample", ".env.example", ".env.template", ".env.defaults" }) {
        if (name == sample)
            return false;
    }
    if (name.starts_with(".env."))
        return true;
    for (std::string_view secret :
        { ".pypirc", ".npmrc", ".netrc", "credentials", "credentials.json", "secrets.json" }) {
        if (name == secret)
            return true;
    }
    if (name_is_key_file(name))
        return true;
    for (size_t i = 0; i < pieces.size(); ++i) {
        auto piece = pieces[i];
        if (piece == ".ssh" || piece == ".aws" || piece == ".azure" || piece == ".gnupg")
            return true;
        if (piece == "gcloud" && i > 0 && pieces[i - 1] == ".config")
            return true;
    }
    return false;
}

ErrorOr<std::string> workspace_resolve_path(
    std::string_view path, std::string_view cwd, std::string_view root, WorkspacePathOptions const& options)
{
    std::string given(trim(path));
    if (given.empty()) {
        if (!options.default_path || options.default_path->empty())
            return make_error("path must not be empty.", ErrorKind::InvalidInput);
        given = *options.default_path;
    }
    // A NUL would cut the path short at the system call, so the file opened would not be
    // the one judged here.
    if (given.find('\0') != std::string::npos || cwd.find('\0') != std::string_view::npos
        || root.find('\0') != std::string_view::npos)
        return make_error("path must not contain a NUL character.", ErrorKind::InvalidInput);

    std::string lexical_root = path_resolve("", root);
    std::string target = path_resolve(cwd, given);
    std::string real_root = canonical_path_text(lexical_root).value_or(lexical_root);
    // The root's real folder is the root by another name (a shell reports it as its
    // folder); what lies below it is written below the root, as the tools open it.
    if (!path_within(lexical_root, target) && path_within(real_root, target))
        target = moved_below(real_root, lexical_root, target);
    if (!path_within(lexical_root, target))
        return make_error(fmt::format("path is outside the selected workspace: {}", given), ErrorKind::InvalidInput);
    auto credential = [&] {
        return make_error(fmt::format("access to credential or private-key files is blocked: {}", given),
            ErrorKind::PermissionDenied);
    };
    if (is_credential_path(target))
        return credential();

    auto escapes = [&] {
        return make_error(fmt::format("path escapes the selected workspace through a symlink: {}", given),
            ErrorKind::PermissionDenied);
    };

    if (options.allow_missing == AllowMissing::Yes) {
        std::string current = target;
        while (!path_exists_itself(current)) {
            std::string parent = path_dirname(current);
            if (parent == current)
                break;
            current = std::move(parent);
        }
        std::string real_ancestor;
        if (auto real = canonical_path_text(current)) {
            real_ancestor = std::move(*real);
        } else {
            // The nearest existing entry does not resolve: a dangling link (or a loop). A
            // create through it would make the link's target, so that target is judged.
            auto creation = follow_links_to_creation_target(current);
            if (!creation)
                return escapes();
            real_ancestor = std::move(*creation);
        }
        if (!path_within(real_root, real_ancestor))
            return escapes();
        // A link may give a harmless name to a credential file: the file is judged by
        // where the write would really land.
        if (is_credential_path(real_ancestor + target.substr(current.size())))
            return credential();
        return target;
    }

    auto real_target = canonical_path_text(target);
    if (!real_target)
        return make_error(
            path_error_message(real_target.error().os_error, "realpath", target), real_target.error().kind);
    if (!path_within(real_root, *real_target))
        return escapes();
    if (is_credential_path(*real_target))
        return credential();
    return target;
}

bool workspace_outside_sandbox_home(std::string_view folder)
{
    if (!process::environment_variable("FLATPAK_ID"))
        return false;
    std::string home = path_resolve("", paths::home_dir().string());
    std::string real_folder = canonical_path_text(folder).value_or(path_resolve("", folder));
    std::string real_home = canonical_path_text(home).value_or(home);
    return !path_within(real_home, real_folder);
}

ErrorOr<void> workspace_folder_check(std::string_view folder)
{
    std::string text(folder);
    struct stat info { };
    if (text.find('\0') != std::string::npos || ::stat(text.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return make_error(fmt::format("folder not found: {}", folder), ErrorKind::NotFound);
    if (workspace_outside_sandbox_home(folder))
        return make_error(fmt::format("folder outside home: {}", folder), ErrorKind::PermissionDenied);
    return {};
}

} // namespace zephrin::agent
