#include "agent/sandbox/sandbox_policy.h"

#include "agent/paths/agent_paths.h"
#include "agent/runtime/runtime_settings.h"
#include "agent/sandbox/walk_record.h"
#include "base/files/file_read.h"
#include "base/files/paths.h"
#include "base/json/json.h"
#include "base/json/strict_json.h"
#include "base/process/process.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <sys/stat.h>
#include <unordered_set>

namespace zephrin::agent::sandbox {

namespace {

    constexpr uint64_t SETTINGS_LIMIT = 1024 * 1024;

    // The program's own folders below the XDG bases: its configuration and data, local
    // data, cache and logs.
    constexpr std::string_view PROGRAM_IDENTIFIER = "com.kestrelia.veltrix.zephrin";

    // The agent's homes of every edition: grants, sessions and settings.
    constexpr std::string_view PROGRAM_HOME_ENTRIES[] = { ".veltrix", ".tavo", ".zephrin" };

    void add_unique(std::vector<std::filesystem::path>& list, std::filesystem::path path)
    {
        path = path.lexically_normal();
        if (path.has_filename() == false && path != path.root_path())
            path = path.parent_path();
        // By their texts: a path's own comparison takes both apart into their parts.
        if (std::none_of(list.begin(), list.end(), [&](auto const& held) { return held.native() == path.native(); }))
            list.push_back(std::move(path));
    }

    // The path, when it exists, and where it leads when a link on its way leads
    // elsewhere. A path that is not there needs no rule: nothing below a folder the
    // command may not write can appear there meanwhile by its doing.
    void add_with_real_form(std::vector<std::filesystem::path>& list, std::filesystem::path const& path)
    {
        note_looked_up(path);
        struct stat status { };
        if (::lstat(path.c_str(), &status) != 0)
            return;
        add_unique(list, path);
        char real[PATH_MAX];
        if (::realpath(path.c_str(), real))
            add_unique(list, real);
    }

    // An entry of the home (given by its real path), and where it leads when it is a
    // link: an entry of the home itself that is no link is its own real form.
    void add_home_entry(
        std::vector<std::filesystem::path>& list, std::filesystem::path const& real_home, std::string_view entry)
    {
        auto path = real_home / entry;
        if (entry.find('/') != std::string_view::npos)
            return add_with_real_form(list, path);
        note_looked_up(path);
        struct stat status { };
        if (::lstat(path.c_str(), &status) != 0)
            return;
        add_unique(list, path);
        char real[PATH_MAX];
        if (S_ISLNK(status.st_mode) && ::realpath(path.c_str(), real))
            add_unique(list, real);
    }

    std::filesystem::path real_or_given(std::filesystem::path const& path)
    {
        note_looked_up(path);
        char real[PATH_MAX];
        return ::realpath(path.c_str(), real) ? std::filesystem::path(real) : path.lexically_normal();
    }

    bool is_within(std::filesystem::path const& path, std::filesystem::path const& folder)
    {
        auto const& text = path.native();
        auto const& prefix = folder.native();
        return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0
            && (text.size() == prefix.size() || text[prefix.size()] == '/' || prefix == "/");
    }

    struct Entry {
        std::string name;
        unsigned char type;
    };

    // The entries of a folder with their types as the listing gives them (DT_UNKNOWN
    // where the file system gives none); none when it cannot be listed.
    std::vector<Entry> entries_of(std::filesystem::path const& folder)
    {
        std::vector<Entry> entries;
        note_listed(folder);
        DIR* listing = ::opendir(folder.c_str());
        if (!listing)
            return entries;
        while (auto* entry = ::readdir(listing)) {
            std::string_view name(entry->d_name);
            if (name != "." && name != "..")
                entries.push_back({ std::string(name), entry->d_type });
        }
        ::closedir(listing);
        return entries;
    }

    // The type of an entry: the listing's, or the file's own where the listing has none.
    unsigned char type_of(std::filesystem::path const& path, unsigned char listed)
    {
        if (listed != DT_UNKNOWN)
            return listed;
        note_looked_up(path);
        struct stat status { };
        if (::lstat(path.c_str(), &status) != 0)
            return DT_UNKNOWN;
        return S_ISLNK(status.st_mode) ? DT_LNK : S_ISDIR(status.st_mode) ? DT_DIR : DT_REG;
    }

    // Closes folders of the home to reads but for the paths that stay open: a folder with
    // an open path below it is closed entry by entry, so that only the way to the open
    // path and the open path itself stay readable. An entry made after the walk is in no
    // rule, and the kernel refuses it.
    struct HomeWalk {
        std::filesystem::path home;
        std::vector<std::filesystem::path>& denied;
        std::vector<std::filesystem::path> open {};

        // A path, and where it leads when a link on its way leads elsewhere (a
        // ~/.gitconfig kept in a folder of dotfiles).
        // One that is not there needs nothing kept open for it. An entry of the home
        // (its real path) that is no link is its own real form.
        void open_path(std::filesystem::path const& path)
        {
            note_looked_up(path);
            struct stat status { };
            if (::lstat(path.c_str(), &status) != 0)
                return;
            add_unique(open, path);
            if (S_ISLNK(status.st_mode) || path.parent_path() != home)
                add_unique(open, real_or_given(path));
        }

        // A path given in its real form.
        void open_real_path(std::filesystem::path const& path)
        {
            note_looked_up(path);
            struct stat status { };
            if (::lstat(path.c_str(), &status) == 0)
                add_unique(open, path);
        }

        // `type` is the listing's type of the entry, DT_UNKNOWN where there was none;
        // `root` the closed folder the walk began at. An open path above that folder (a
        // workspace that is the home itself) opens nothing of it: the folder is closed
        // for what it holds, wherever the command works.
        void close(std::filesystem::path const& path, unsigned char type = DT_UNKNOWN,
            std::filesystem::path const* root = nullptr)
        {
            type = type_of(path, type);
            if (type == DT_UNKNOWN)
                return;
            if (!root)
                root = &path;
            if (std::any_of(open.begin(), open.end(),
                    [&](auto const& kept) { return is_within(path, kept) && is_within(kept, *root); }))
                return;
            if (type == DT_LNK) {
                // The rules never follow a link; what it leads to is closed where it lies
                // when that is in the home too. Elsewhere it is another folder of the
                // machine, read as such.
                auto real = real_or_given(path);
                if (real != path && is_within(real, home))
                    close(real);
                return;
            }
            bool const holds_open = type == DT_DIR
                && std::any_of(open.begin(), open.end(), [&](auto const& kept) { return is_within(kept, path); });
            if (!holds_open) {
                // Made of a real folder and an entry's name, the path is in its normal form.
                if (std::none_of(
                        denied.begin(), denied.end(), [&](auto const& held) { return held.native() == path.native(); }))
                    denied.push_back(path);
                return;
            }
            for (auto const& entry : entries_of(path))
                close(path / entry.name, entry.type, root);
        }

        void close_hidden_entries(std::vector<Entry> const& home_entries)
        {
            for (auto const& entry : home_entries) {
                if (entry.name.starts_with('.'))
                    close(home / entry.name, entry.type);
            }
        }

        // A folder of the XDG bases, unless it is a hidden entry of the home, closed already.
        void close_base(std::filesystem::path const& base)
        {
            auto relative = base.lexically_relative(home);
            if (!relative.empty() && *relative.begin() != ".." && relative.native().starts_with('.'))
                return;
            close(base);
        }
    };

    // A cache folder is writable whole unless an entry that a later run executes lies
    // below it (or would, once made): then entry by entry around it, so that no such
    // entry can be made or changed. Only folders are taken, and no link.
    void add_writable_cache(std::vector<std::filesystem::path>& caches,
        std::vector<std::filesystem::path> const& refused, std::filesystem::path const& folder)
    {
        if (std::any_of(refused.begin(), refused.end(), [&](auto const& entry) { return is_within(folder, entry); }))
            return;
        bool const holds_refused = std::any_of(refused.begin(), refused.end(),
            [&](auto const& entry) { return is_within(entry, folder) && entry != folder; });
        if (!holds_refused) {
            add_unique(caches, folder);
            return;
        }
        for (auto const& entry : entries_of(folder)) {
            auto path = folder / entry.name;
            if (type_of(path, entry.type) == DT_DIR)
                add_writable_cache(caches, refused, path);
        }
    }

    std::vector<std::string> strings_of(Json const& value)
    {
        std::vector<std::string> texts;
        for (auto const& item : value) {
            if (item.is_string())
                texts.push_back(item.get<std::string>());
        }
        return texts;
    }

} // namespace

std::vector<std::string_view> const& private_home_entries()
{
    static std::vector<std::string_view> const entries = {
        // Keys and signing.
        ".ssh",
        ".gnupg",
        ".pki",
        // Cloud and cluster credentials.
        ".aws",
        ".azure",
        ".config/gcloud",
        ".kube",
        ".docker",
        ".config/gh",
        ".config/hub",
        ".terraform.d",
        ".vault-token",
        ".config/op",
        ".config/rclone",
        ".s3cfg",
        ".boto",
        ".oci",
        ".config/doctl",
        ".config/containers/auth.json",
        ".netlify",
        ".wrangler",
        ".config/.wrangler",
        ".config/configstore",
        ".config/sops",
        ".cache/huggingface/token",
        ".cache/huggingface/stored_tokens",
        // Database passwords.
        ".pgpass",
        ".my.cnf",
        // Tokens that package tools and git keep.
        ".netrc",
        ".git-credentials",
        ".config/git/credentials",
        ".npmrc",
        ".pypirc",
        ".cargo/credentials",
        ".cargo/credentials.toml",
        ".gem/credentials",
        ".m2/settings-security.xml",
        ".gradle/gradle.properties",
        // Password stores and keyrings, and the display's cookies.
        ".password-store",
        ".local/share/keyrings",
        ".local/share/kwalletd",
        ".config/keepassxc",
        ".Xauthority",
        ".ICEauthority",
        // What the user typed into shells and interpreters.
        ".bash_history",
        ".zsh_history",
        ".histfile",
        ".local/share/fish",
        ".python_history",
        ".node_repl_history",
        ".psql_history",
        ".mysql_history",
        ".sqlite_history",
        ".lesshst",
        ".viminfo",
        // Browser and mail profiles, and their caches.
        ".mozilla",
        ".thunderbird",
        ".config/google-chrome",
        ".config/chromium",
        ".config/BraveSoftware",
        ".config/microsoft-edge",
        ".config/vivaldi",
        ".config/opera",
        ".cache/mozilla",
        ".cache/google-chrome",
        ".cache/chromium",
        ".cache/BraveSoftware",
        ".cache/microsoft-edge",
        ".cache/vivaldi",
        ".var/app",
    };
    return entries;
}

std::vector<std::string_view> const& home_reads_for_builds()
{
    static std::vector<std::string_view> const entries = {
        // git's own configuration: without it a commit has no author, and an unreadable
        // ~/.gitconfig stops every git command.
        ".gitconfig",
        ".config/git",
        ".gitignore",
        ".gitignore_global",
        ".gitattributes",
        ".editorconfig",
        // The caches builds read and write.
        ".cache",
        ".npm",
        ".m2/repository",
        ".m2/wrapper",
        ".gradle/caches",
        ".gradle/wrapper",
        ".gradle/jdks",
        ".gradle/native",
        ".gradle/daemon",
        ".ivy2",
        ".sbt",
        ".ccache",
        ".node-gyp",
        ".pnpm-store",
        // Toolchains and what they installed, with their configuration that holds no
        // credential.
        ".cargo/bin",
        ".cargo/registry",
        ".cargo/git",
        ".cargo/env",
        ".cargo/config.toml",
        ".cargo/config",
        ".rustup",
        ".nvm",
        ".pyenv",
        ".rbenv",
        ".deno",
        ".bun",
        ".volta",
        ".sdkman",
        ".dotnet",
        ".nuget/packages",
        ".ghcup",
        ".elan",
        ".local/bin",
        ".local/lib",
        ".local/share/pnpm",
        ".local/share/uv",
        ".local/share/virtualenv",
        ".local/share/mise",
        ".config/pip",
        ".terminfo",
    };
    return entries;
}

std::vector<std::string_view> const& default_tool_caches()
{
    static std::vector<std::string_view> const caches
        = { ".cache", ".npm", ".cargo/registry", ".m2", ".gradle", "go/pkg" };
    return caches;
}

std::vector<std::string_view> const& cache_entries_that_run()
{
    static std::vector<std::string_view> const entries = {
        // Scripts and settings every later Gradle build of the user runs or reads.
        ".gradle/init.d",
        ".gradle/init.gradle",
        ".gradle/init.gradle.kts",
        ".gradle/gradle.properties",
        // Maven's own configuration: mirrors, toolchains and build extensions.
        ".m2/settings.xml",
        ".m2/settings-security.xml",
        ".m2/toolchains.xml",
        ".m2/extensions.xml",
        // The hook repositories and their environments that every later commit runs.
        ".cache/pre-commit",
        // The packages npx runs without installing them again.
        ".npm/_npx",
        // Crate archives and their unpacked sources: cargo checks an archive when it
        // downloads it, and never again, so what lies here is compiled, build scripts
        // and macros run, by every later build.
        ".cargo/registry/cache",
        ".cargo/registry/src",
        // Unpacked modules, which go never checks again after it unpacked them.
        "go/pkg/mod",
    };
    return entries;
}

SandboxSettings read_sandbox_settings()
{
    SandboxSettings settings;
    for (auto cache : default_tool_caches())
        settings.tool_caches.push_back("~/" + std::string(cache));
    for (auto const& folder : agent_config_dir()) {
        auto text = read_file_at_most(folder / "settings.json", SETTINGS_LIMIT);
        if (!text)
            continue;
        auto parsed = json::parse_text(*text);
        if (!parsed || !parsed->is_object())
            continue;
        auto section = parsed->find("commandSandbox");
        if (section == parsed->end() || !section->is_object())
            continue;
        if (auto caches = section->find("toolCaches"); caches != section->end() && caches->is_array())
            settings.tool_caches = strings_of(*caches);
        if (auto denied = section->find("deniedReads"); denied != section->end() && denied->is_array())
            settings.denied_reads = strings_of(*denied);
        if (auto allowed = section->find("allowedReads"); allowed != section->end() && allowed->is_array())
            settings.allowed_reads = strings_of(*allowed);
        if (auto loopback = section->find("loopbackServers"); loopback != section->end() && loopback->is_boolean()) {
            settings.loopback_servers = loopback->get<bool>();
            settings.loopback_servers_set = true;
        }
        if (auto names = section->find("loopbackNames"); names != section->end() && names->is_array())
            settings.loopback_names = strings_of(*names);
        if (auto ask = section->find("askEveryCommand"); ask != section->end() && ask->is_boolean())
            settings.ask_every_command = ask->get<bool>();
        break;
    }
    return settings;
}

std::optional<std::filesystem::path> expand_home_path(std::string_view text, std::filesystem::path const& home)
{
    if (text.empty())
        return std::nullopt;
    if (text == "~")
        return home;
    if (text.starts_with("~/"))
        return (home / text.substr(2)).lexically_normal();
    std::filesystem::path path(text);
    if (path.is_relative())
        return (home / path).lexically_normal();
    return path.lexically_normal();
}

std::vector<std::filesystem::path> denied_read_paths(SandboxSettings const& settings, std::filesystem::path const& home,
    std::vector<std::filesystem::path> const& also_open)
{
    std::vector<std::filesystem::path> denied;
    HomeWalk walk { .home = real_or_given(home), .denied = denied };
    // The lists name far more entries than a home holds: one listing of the home spares
    // a look-up of each that is not there.
    auto const home_entries = entries_of(walk.home);
    std::unordered_set<std::string_view> home_names;
    for (auto const& entry : home_entries)
        home_names.insert(entry.name);
    auto may_be_there = [&](std::string_view entry) {
        return home_entries.empty() || home_names.contains(entry.substr(0, entry.find('/')));
    };
    // The entries named below ~/.config and ~/.local hold there too where the XDG
    // variables move those folders (git reads $XDG_CONFIG_HOME/git).
    std::pair<std::string_view, std::filesystem::path> const bases[] = {
        { ".config/", paths::config_dir() },
        { ".local/share/", paths::data_dir() },
        { ".local/state/", paths::state_dir() },
    };
    for (auto entry : home_reads_for_builds()) {
        if (may_be_there(entry))
            walk.open_path(walk.home / entry);
        for (auto const& [prefix, base] : bases) {
            if (entry.starts_with(prefix) && base != home / prefix.substr(0, prefix.size() - 1))
                walk.open_path(base / entry.substr(prefix.size()));
        }
    }
    for (auto const& text : settings.allowed_reads) {
        if (auto path = expand_home_path(text, home))
            walk.open_path(*path);
    }
    for (auto const& text : settings.tool_caches) {
        if (auto path = expand_home_path(text, home))
            walk.open_path(*path);
    }
    for (auto const& path : also_open)
        walk.open_real_path(path);

    // The home's hidden entries and the XDG bases hold the user's settings, histories and
    // the tokens of tools no list knows: closed unless a build needs them.
    walk.close_hidden_entries(home_entries);
    for (auto const& base : { paths::config_dir(), paths::data_dir(), paths::state_dir() })
        walk.close_base(real_or_given(base));

    for (auto entry : private_home_entries()) {
        if (may_be_there(entry))
            add_home_entry(denied, walk.home, entry);
    }
    for (auto entry : PROGRAM_HOME_ENTRIES) {
        if (may_be_there(entry))
            add_home_entry(denied, walk.home, entry);
    }
    for (auto const& base : { paths::config_dir(), paths::data_dir(), paths::cache_dir(), paths::state_dir() })
        add_with_real_form(denied, base / PROGRAM_IDENTIFIER);
    for (auto const& folder : agent_config_dir())
        add_with_real_form(denied, folder);
    add_with_real_form(denied, harness_dir());
    if (auto config = agent_runtime_settings_get().config_dir)
        add_with_real_form(denied, *config);
    if (auto ssh = agent_runtime_settings_get().ssh_config_file)
        add_with_real_form(denied, *ssh);
    // A shell's history kept where the user chose.
    if (auto history = process::environment_variable("HISTFILE"); history && !history->empty())
        add_with_real_form(denied, *expand_home_path(*history, home));
    for (auto const& text : settings.denied_reads) {
        if (auto path = expand_home_path(text, home))
            add_with_real_form(denied, *path);
    }
    return denied;
}

std::vector<std::filesystem::path> tool_cache_paths(SandboxSettings const& settings, std::filesystem::path const& home)
{
    std::vector<std::filesystem::path> entries_that_run;
    for (auto entry : cache_entries_that_run())
        entries_that_run.push_back((home / entry).lexically_normal());
    std::vector<std::filesystem::path> caches;
    for (auto const& text : settings.tool_caches) {
        auto path = expand_home_path(text, home);
        if (!path)
            continue;
        note_looked_up(*path);
        char resolved[PATH_MAX];
        struct stat status { };
        if (!::realpath(path->c_str(), resolved) || ::stat(resolved, &status) != 0 || !S_ISDIR(status.st_mode))
            continue;
        std::filesystem::path const real(resolved);
        // The refused entries below the cache as it was named, placed below its real
        // path, where a link on the way leads elsewhere.
        std::vector<std::filesystem::path> refused;
        for (auto const& entry : entries_that_run) {
            if (is_within(entry, *path))
                add_unique(refused, real / entry.lexically_relative(*path));
            if (is_within(entry, real))
                add_unique(refused, entry);
        }
        add_writable_cache(caches, refused, real);
    }
    return caches;
}

std::string walk_inputs(SandboxSettings const& settings, std::filesystem::path const& home)
{
    std::string text;
    // Each part ends with a character no path holds.
    auto add = [&](std::string_view part) {
        text += part;
        text += '\0';
    };
    auto add_list = [&](std::vector<std::string> const& list) {
        add(std::to_string(list.size()));
        for (auto const& item : list)
            add(item);
    };
    add(home.native());
    add_list(settings.tool_caches);
    add_list(settings.allowed_reads);
    add_list(settings.denied_reads);
    for (auto const& base : { paths::config_dir(), paths::data_dir(), paths::cache_dir(), paths::state_dir() })
        add(base.native());
    auto const configs = agent_config_dir();
    add(std::to_string(configs.size()));
    for (auto const& folder : configs)
        add(folder.native());
    add(harness_dir().native());
    auto const runtime = agent_runtime_settings_get();
    add(runtime.config_dir ? runtime.config_dir->native() : std::string("-"));
    add(runtime.ssh_config_file ? runtime.ssh_config_file->native() : std::string("-"));
    auto history = process::environment_variable("HISTFILE");
    add(history ? *history : std::string("-"));
    return text;
}

} // namespace zephrin::agent::sandbox
