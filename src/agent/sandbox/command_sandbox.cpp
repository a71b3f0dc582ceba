#include "agent/sandbox/command_sandbox.h"

#include "agent/sandbox/agent_relay.h"
#include "agent/sandbox/command_namespaces.h"
#include "agent/sandbox/egress_proxy.h"
#include "agent/sandbox/walk_record.h"
#include "base/files/atomic_file.h"
#include "base/files/paths.h"
#include "base/process/process.h"
#include "base/text/ascii.h"
#include "base/text/random.h"

#include <algorithm>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace zephrin::agent::sandbox {

namespace {

    constexpr size_t REFUSAL_LINES = 5;
    constexpr size_t REFUSAL_LINE_LENGTH = 300;

    // The terminal the program runs in, if it has one: a command may write to it as the
    // program may.
    std::vector<std::filesystem::path> terminal_files()
    {
        std::vector<std::filesystem::path> files { "/dev/null", "/dev/tty" };
        for (int fd : { 0, 1, 2 }) {
            if (!::isatty(fd))
                continue;
            char name[256];
            if (::ttyname_r(fd, name, sizeof name) == 0
                && std::find(files.begin(), files.end(), std::filesystem::path(name)) == files.end())
                files.emplace_back(name);
        }
        return files;
    }

    // ssh's way to its host: a CONNECT through the proxy its command was given (with
    // the credential of $HTTPS_PROXY), then the bytes both ways. Bash's own /dev/tcp
    // reads the answer a byte at a time, so nothing of the tunnel is lost to it.
    constexpr std::string_view SSH_CONNECTOR = R"(# ssh's ProxyCommand inside the command sandbox: host $1, port $2.
proxy=${HTTPS_PROXY#http://}
credential=$(printf %s "${proxy%@*}" | base64 -w0)
address=${proxy##*@}
exec 3<>"/dev/tcp/${address%:*}/${address##*:}" || exit 1
printf 'CONNECT %s:%s HTTP/1.1\r\nHost: %s:%s\r\nProxy-Authorization: Basic %s\r\n\r\n' "$1" "$2" "$1" "$2" "$credential" >&3
IFS= read -r status <&3 || exit 1
while IFS= read -r line <&3 && [ -n "${line%$'\r'}" ]; do :; done
case "$status" in
"HTTP/1."?" 200"*) ;;
*) cat <&3 >&2; exit 1 ;;
esac
# A job in the background reads /dev/null unless told otherwise: ssh's side is fd 4.
exec 4<&0
cat <&3 & down=$!
cat <&4 >&3 & up=$!
# Either side's end ends both, so nothing outlives ssh.
wait -n
kill "$down" "$up" 2>/dev/null
)";

    // Whether a path can stand unquoted inside the double quotes of an ssh option in a
    // shell command.
    bool plain_path(std::string const& path)
    {
        return !path.empty()
            && path.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-+")
            == std::string::npos;
    }

    // The user's ssh-agent socket, when the program has one: a socket file.
    std::optional<std::filesystem::path> ssh_agent_socket()
    {
        auto path = process::environment_variable("SSH_AUTH_SOCK");
        struct stat status { };
        if (!path || path->empty() || ::stat(path->c_str(), &status) != 0 || !S_ISSOCK(status.st_mode))
            return std::nullopt;
        return std::filesystem::path(*path);
    }

    // The folder every session's temporary folder is made in, one for each user in the
    // temporary folder: a command's namespace shows only its own session's folder in it.
    // The temporary folder itself where that folder cannot be had for this user alone.
    std::filesystem::path sessions_folder(std::filesystem::path const& parent)
    {
        auto name = fmt::format("tavo-sessions-{}", ::geteuid());
        UniqueFd folder(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!folder || (::mkdirat(folder.get(), name.c_str(), 0700) != 0 && errno != EEXIST))
            return {};
        UniqueFd made(::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat status { };
        if (!made || ::fstat(made.get(), &status) != 0 || status.st_uid != ::geteuid() || (status.st_mode & 077) != 0)
            return {};
        return parent / name;
    }

    // Per command, the hosts allowed "once".
    struct CommandHosts {
        std::mutex mutex;
        std::set<std::string> allowed;
    };

    // A ruleset takes a rule for each command's own /dev/shm folder, which goes with the
    // command: after this many the ruleset is built afresh, so that the rules on folders
    // long gone do not pile up.
    constexpr size_t RULES_ADDED_LIMIT = 64;

    void add_part(std::string& key, std::string_view part)
    {
        key += part;
        key += '\0';
    }

} // namespace

// The walk of the closed home and the caches is what a command's start spends most on,
// and the session's commands share it. It is kept with a record of every folder it
// listed and every path it looked up, and made again once any of them changed: an entry
// made in a listed folder, a path that appeared or went, a link that leads elsewhere.
// The ruleset is kept the same way, with the record of its own walk around the denied
// paths.
struct CommandSandbox::ReusedRules {
    std::string walk_key;
    WalkRecord walk;
    std::vector<std::filesystem::path> caches;
    std::vector<std::filesystem::path> denied;

    std::mutex mutex;
    std::string rules_key;
    std::unique_ptr<WalkRecord> rules_walk;
    UniqueFd ruleset;
    size_t added = 0;
    // Of the session's walks, this one's and its ruleset's: a new one whenever either
    // is made again, as what they found may have changed.
    uint64_t generation = 0;
};

std::shared_ptr<CommandSandbox> CommandSandbox::create(Options options)
{
    return std::shared_ptr<CommandSandbox>(new CommandSandbox(std::move(options)));
}

CommandSandbox::CommandSandbox(Options options)
    : m_options(std::move(options))
{
}

SandboxSettings CommandSandbox::settings() const
{
    return m_options.settings ? *m_options.settings : read_sandbox_settings();
}

CommandSandbox::~CommandSandbox()
{
    m_cover.remove();
    m_temp.remove();
    // The sessions' folder goes with the last session; one that still holds another's
    // stays.
    if (!m_sessions.empty())
        ::rmdir(m_sessions.c_str());
}

ErrorOr<std::filesystem::path> CommandSandbox::ensure_temp_folder()
{
    std::lock_guard lock(m_mutex);
    if (m_temp.path().empty()) {
        auto parent = m_options.temp_parent ? *m_options.temp_parent : tool_temp_dir();
        m_sessions = sessions_folder(parent);
        auto made = PrivateFolder::create(m_sessions.empty() ? parent : m_sessions, "tavo-tmp-");
        // The last session of another sandbox may have removed the sessions' folder
        // between its making and this one's.
        if (!made && made.error().os_error == ENOENT && !m_sessions.empty()) {
            m_sessions = sessions_folder(parent);
            made = PrivateFolder::create(m_sessions.empty() ? parent : m_sessions, "tavo-tmp-");
        }
        m_temp = TRY_WITH_CONTEXT(std::move(made), "the session's temporary folder: ");
        if (!m_sessions.empty()) {
            m_cover = TRY_WITH_CONTEXT(
                PrivateFolder::create(m_sessions, "tavo-cover-"), "the cover of the sessions' folder: ");
            auto name = m_temp.path().filename();
            if (::mkdirat(AT_FDCWD, (m_cover.path() / name).c_str(), 0700) != 0)
                return std::unexpected(Error::from_errno("the cover of the sessions' folder", errno));
        }
    }
    return m_temp.path();
}

void CommandSandbox::attach_runtime(Runtime& runtime)
{
    std::lock_guard lock(m_mutex);
    if (!m_options.runtime)
        m_options.runtime = &runtime;
}

Runtime* CommandSandbox::runtime() const
{
    std::lock_guard lock(m_mutex);
    return m_options.runtime;
}

std::filesystem::path CommandSandbox::temp_folder() const
{
    std::lock_guard lock(m_mutex);
    return m_temp.path();
}

void CommandSandbox::note_refusal(std::string command, std::string lines)
{
    std::lock_guard lock(m_mutex);
    m_refusal = std::pair(std::move(command), std::move(lines));
}

std::optional<std::pair<std::string, std::string>> CommandSandbox::last_refusal() const
{
    std::lock_guard lock(m_mutex);
    return m_refusal;
}

ErrorOr<ConfinedCommand> CommandSandbox::confine(
    std::filesystem::path const& root, std::string command, std::stop_token stop, bool network)
{
    auto temp = TRY(ensure_temp_folder());
    auto home = paths::home_dir();
    auto const settings = this->settings();
    bool const namespaces = namespace_support().available;
    // Where ports stand in for addresses, a loopback server's port is open to every
    // address: the user must ask for that.
    bool const loopback = settings.loopback_servers && (namespaces || settings.loopback_servers_set);
    std::filesystem::path sessions;
    std::filesystem::path cover;
    {
        std::lock_guard lock(m_mutex);
        sessions = m_sessions;
        cover = m_cover.path();
    }

    FilePolicy files;
    std::error_code error;
    auto real_root = std::filesystem::canonical(root, error);
    if (error)
        return std::unexpected(Error::from_errno(fmt::format("the workspace {}", root.string()), error.value()));
    files.writable_folders.push_back(real_root);
    auto real_temp = std::filesystem::canonical(temp, error);
    if (error)
        return std::unexpected(Error::from_errno(fmt::format("the temporary folder {}", temp.string()), error.value()));
    files.writable_folders.push_back(real_temp);
    std::string walk_key = walk_inputs(settings, home);
    add_part(walk_key, real_root.native());
    add_part(walk_key, real_temp.native());
    auto const rules = walked_rules(std::move(walk_key), settings, home, files.writable_folders);
    files.writable_folders.insert(files.writable_folders.end(), rules->caches.begin(), rules->caches.end());
    files.writable_files = terminal_files();
    files.denied = rules->denied;
    if (!sessions.empty()) {
        sessions = std::filesystem::canonical(sessions, error);
        if (error)
            return std::unexpected(
                Error::from_errno(fmt::format("the sessions' folder {}", sessions.string()), error.value()));
        // Without a namespace to cover it, the rules keep the other sessions' folders
        // closed (their names can still be listed).
        if (!namespaces)
            files.denied.push_back(sessions);
    }

    ConfinedCommand confined;
    confined.temp_folder = temp;
    std::shared_ptr<ProxyListener> proxy;
    auto held = std::make_shared<std::vector<std::shared_ptr<void>>>();
    for (char const* name : { "TMPDIR", "TMP", "TEMP" })
        confined.environment.emplace_back(name, temp.string());

    std::vector<uint16_t> ports;
    auto* runtime = this->runtime();
    if (network && runtime) {
        auto hosts = std::make_shared<CommandHosts>();
        std::weak_ptr<CommandSandbox> weak = weak_from_this();
        auto decide
            = [weak, hosts, command, stop, ask = m_options.ask](std::string host, std::function<void(bool)> allowed) {
                  auto self = weak.lock();
                  if (!self || stop.stop_requested())
                      return allowed(false);
                  {
                      std::lock_guard lock(hosts->mutex);
                      if (hosts->allowed.contains(host))
                          return allowed(true);
                  }
                  if (!ask)
                      return allowed(false);
                  ask(host, command, stop, [hosts, host, allowed = std::move(allowed)](HostAnswer answer) {
                      if (answer == HostAnswer::Once) {
                          std::lock_guard lock(hosts->mutex);
                          hosts->allowed.insert(host);
                      }
                      allowed(answer != HostAnswer::Deny);
                  });
              };
        proxy = TRY(ProxyListener::open(*runtime, std::move(decide),
            ProxyOptions { .loopback = loopback, .loopback_names = settings.loopback_names }));
        auto address = proxy->url();
        for (char const* name : { "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy" })
            confined.environment.emplace_back(name, address);
        ports.push_back(proxy->port());
        held->push_back(proxy);

        // git over ssh: its host is asked like any other, through the proxy; the keys are
        // the agent's, used and never read; only the known hosts are read of ~/.ssh (no
        // key, no configuration).
        auto connector = temp / "ssh-connect";
        auto known_hosts = home / ".ssh" / "known_hosts";
        AtomicWriteOptions scratch;
        scratch.flush_to_disk = false;
        if (plain_path(connector.string()) && plain_path(known_hosts.string())
            && (std::filesystem::exists(connector, error)
                || write_file_atomically(connector, SSH_CONNECTOR, scratch))) {
            // ssh finds its home in the user database, the sandbox in $HOME: the known
            // hosts are named as the sandbox grants them.
            confined.environment.emplace_back("GIT_SSH_COMMAND",
                fmt::format("ssh -F /dev/null -o IdentityFile=none -o BatchMode=yes -o UpdateHostKeys=no -o "
                            "UserKnownHostsFile={} -o \"ProxyCommand=/bin/bash {} %h %p\"",
                    known_hosts.string(), connector.string()));
            files.readable_files.push_back(std::move(known_hosts));
        }
        if (auto agent = ssh_agent_socket()) {
            auto relay_path = temp / fmt::format("ssh-agent-{}", random_hex(6));
            if (relay_path.string().size() < sizeof(sockaddr_un::sun_path)) {
                auto relay = TRY(AgentRelay::open(*runtime, *agent, relay_path));
                confined.environment.emplace_back("SSH_AUTH_SOCK", relay->path().string());
                held->push_back(std::move(relay));
            }
        }
    }
    if (loopback && !namespaces) {
        for (auto port : loopback_listening_ports()) {
            if (std::find(ports.begin(), ports.end(), port) == ports.end())
                ports.push_back(port);
        }
    }

    auto const& filter = socket_filter();
    if (filter.empty())
        return std::unexpected(Error::from("the socket filter could not be built"));
    // A writable folder that holds a denied path (a workspace that is the home folder, a
    // cache that holds a browser's) is granted whole where a mount covers that path.
    std::vector<std::filesystem::path> covered;
    std::shared_ptr<PrivateFolder> shared_memory;
    if (namespaces) {
        // The command's /dev/shm, made before the rules, which grant it where it is
        // mounted (a rule holds for the folder, not for where a mount shows it), and
        // removed with the command.
        shared_memory = std::make_shared<PrivateFolder>(
            TRY_WITH_CONTEXT(PrivateFolder::create(real_temp, "shm-"), "the command's /dev/shm: "));
        files.writable_folders.push_back(shared_memory->path());
        std::vector<std::string> bases;
        bases.reserve(files.writable_folders.size());
        for (auto const& folder : files.writable_folders)
            bases.push_back(folder.lexically_normal().string());
        for (auto const& denied : files.denied) {
            auto text = denied.lexically_normal().string();
            bool const inside = std::any_of(bases.begin(), bases.end(), [&](std::string const& base) {
                return text.size() > base.size() && text.starts_with(base) && (base == "/" || text[base.size()] == '/');
            });
            if (inside)
                covered.push_back(denied);
        }
        files.denied_covered_by_mounts = true;
    }
    // The ruleset is built without the command's /dev/shm folder, which is added to it
    // for each command.
    FilePolicy shared_files = files;
    if (shared_memory)
        shared_files.writable_folders.pop_back();
    std::string rules_key;
    add_part(rules_key, namespaces ? "namespaces" : "ports");
    add_part(rules_key, terminal_input_pushing_refused() ? "terminal controls" : "no terminal controls");
    for (auto const* list : { &shared_files.writable_folders, &shared_files.writable_files, &shared_files.denied,
             &shared_files.readable_files }) {
        add_part(rules_key, std::to_string(list->size()));
        for (auto const& path : *list)
            add_part(rules_key, path.native());
    }
    UniqueFd file_rules;
    uint64_t generation = 0;
    {
        std::lock_guard lock(rules->mutex);
        bool const reusable = rules->ruleset && rules->rules_key == rules_key && rules->added < RULES_ADDED_LIMIT
            && rules->rules_walk && rules->rules_walk->still_holds();
        if (!reusable) {
            auto record = std::make_unique<WalkRecord>(&rules->walk);
            {
                WalkRecordScope scope(*record);
                rules->ruleset = TRY(file_ruleset(shared_files));
            }
            rules->rules_walk = std::move(record);
            rules->rules_key = std::move(rules_key);
            rules->added = 0;
            rules->generation = ++m_generation;
        }
        if (shared_memory) {
            TRY(add_writable_folder(rules->ruleset, shared_memory->path()));
            ++rules->added;
        }
        generation = rules->generation;
        file_rules = UniqueFd(::fcntl(rules->ruleset.get(), F_DUPFD_CLOEXEC, 0));
        if (!file_rules)
            return std::unexpected(Error::from_errno("the file ruleset", errno));
    }
    auto confinement = std::make_shared<process::Confinement>();
    if (namespaces) {
        auto listing = std::make_shared<process::Confinement>();
        UniqueFd copy(::fcntl(file_rules.get(), F_DUPFD_CLOEXEC, 0));
        if (!copy)
            return std::unexpected(Error::from_errno("the file ruleset", errno));
        listing->landlock_rulesets.push_back(std::move(copy));
        listing->landlock_rulesets.push_back(TRY(network_ruleset({})));
        listing->seccomp_filter = filter;

        NamespaceLayout layout;
        {
            std::lock_guard lock(m_mutex);
            if (!m_namespaces)
                m_namespaces = TRY(SessionNamespaces::make());
            layout.session = std::static_pointer_cast<SessionNamespaces>(m_namespaces);
        }
        layout.writable = files.writable_folders;
        if (!sessions.empty()) {
            layout.hidden = sessions;
            layout.cover = std::filesystem::canonical(cover, error);
            if (error)
                return std::unexpected(Error::from_errno("the cover of the sessions' folder", error.value()));
            layout.kept.push_back(real_temp);
        }
        layout.covered = std::move(covered);
        layout.generation = generation;
        layout.shared_memory = shared_memory->path();
        held->push_back(shared_memory);
        layout.proxy = proxy;
        if (loopback && proxy)
            layout.forwarded = loopback_listeners();
        auto prepared = TRY(CommandNamespaces::prepare(runtime, std::move(layout)));
        confinement->enter = &CommandNamespaces::enter;
        confinement->enter_state = prepared->entry();
        listing->enter = &CommandNamespaces::enter;
        listing->enter_state = prepared->entry_without_network();
        held->push_back(std::move(prepared));
        confinement->landlock_rulesets.push_back(std::move(file_rules));
        confinement->landlock_rulesets.push_back(TRY(network_ruleset({}, NetworkHeld::ByNamespace)));
        confined.listing_confinement = std::move(listing);
    } else {
        confinement->landlock_rulesets.push_back(std::move(file_rules));
        confinement->landlock_rulesets.push_back(TRY(network_ruleset(ports)));
    }
    confinement->seccomp_filter = filter;
    confined.confinement = std::move(confinement);
    if (!confined.listing_confinement)
        confined.listing_confinement = confined.confinement;
    if (!held->empty())
        confined.keep_alive = std::move(held);
    return confined;
}

std::shared_ptr<CommandSandbox::ReusedRules> CommandSandbox::walked_rules(std::string key,
    SandboxSettings const& settings, std::filesystem::path const& home, std::vector<std::filesystem::path> writable)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_rules && m_rules->walk_key == key && m_rules->walk.still_holds())
            return m_rules;
    }
    auto made = std::make_shared<ReusedRules>();
    made->walk_key = std::move(key);
    {
        WalkRecordScope scope(made->walk);
        made->caches = tool_cache_paths(settings, home);
        writable.insert(writable.end(), made->caches.begin(), made->caches.end());
        made->denied = denied_read_paths(settings, home, writable);
    }
    std::lock_guard lock(m_mutex);
    m_rules = made;
    return made;
}

std::string sandbox_status_text()
{
    auto const& support = kernel_support();
    if (!support.available)
        return fmt::format("commands run without a sandbox: {}", support.reason);
    auto const& namespaces = namespace_support();
    return fmt::format("commands run in a kernel sandbox (Landlock ABI {}{}{})", support.abi,
        support.socket_files ? "" : "; connections to socket files are not held",
        namespaces.available ? "; network and mounts of their own"
                             : fmt::format("; no namespaces of their own, as {}: the network is held by port, not by "
                                           "address, loopback servers are closed unless the settings open them, and "
                                           "files outside the writable folders can have their modes and times changed",
                                 namespaces.reason));
}

bool asks_outside_sandbox(Json const& arguments)
{
    if (!arguments.is_object())
        return false;
    auto member = arguments.find(OUTSIDE_SANDBOX_ARGUMENT);
    return member != arguments.end() && member->is_boolean() && member->get<bool>();
}

std::string refusal_lines(std::string_view output)
{
    static constexpr std::string_view SIGNS[] = {
        "permission denied",
        "operation not permitted",
        "read-only file system",
        "the command sandbox refused",
        "the command sandbox does not let",
        "network is unreachable",
    };
    std::string lines;
    size_t count = 0;
    while (!output.empty() && count < REFUSAL_LINES) {
        auto end = output.find('\n');
        auto line = output.substr(0, end);
        output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
        auto lower = ascii::to_lower(line);
        bool const sign = std::any_of(std::begin(SIGNS), std::end(SIGNS),
            [&](std::string_view text) { return lower.find(text) != std::string::npos; });
        if (!sign)
            continue;
        if (!lines.empty())
            lines += '\n';
        lines += line.substr(0, REFUSAL_LINE_LENGTH);
        ++count;
    }
    return lines;
}

std::string refusal_note()
{
    return "[sandbox] The command sandbox may have refused this: commands write only beneath the workspace, $TMPDIR "
           "and "
           "the tool caches, read no credential or private folder, reach the network only through the proxy in "
           "$HTTPS_PROXY (each host asked of the user) and signal no process outside their own tree. If the command "
           "needs more, call bash again with \"outside_sandbox\": true; the user is asked.";
}

} // namespace zephrin::agent::sandbox
