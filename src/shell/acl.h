#pragma once

#include "base/error.h"
#include "shell/access.h"
#include "shell/acl_manifest.h"
#include "shell/acl_pattern.h"
#include "shell/acl_scope.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zephrin::shell {

// Where a granted call may come from: the program's own pages, or remote pages whose
// address matches a pattern.
struct GrantContext {
    enum class Kind {
        Local,
        Remote,
    };
    Kind kind = Kind::Local;
    // Remote only: the pattern the calling page's address must match ("*" spans any text).
    std::optional<WildcardPattern> url;
};

// One grant of one command key: the calls it covers and the command scope it adds.
struct CommandGrant {
    GrantContext context;
    // Matched against the label of the window that hosts the calling web view.
    std::vector<WildcardPattern> windows;
    // Matched against the calling web view's own label; a window has one web view,
    // which bears the window's label.
    std::vector<WildcardPattern> webviews;
    // Names an entry of the command-scope table.
    std::optional<uint64_t> scope;
};

// Command key ("plugin:window|set_size") -> its grants in table order; byte order.
using CommandTable = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

// Everything the access check is built from, made once when the context is built.
struct AclTables {
    ManifestTable manifests;
    CommandTable allowed;
    CommandTable denied;
    std::map<uint64_t, Scope> command_scopes;
    // Plug-in name -> the scope of all its commands.
    std::map<std::string, Scope, std::less<>> global_scopes;
};

// Why the access check refused a call: the `detail` of the PermissionDenied error that
// decide() gives. That error carries no words, so a refusal allocates nothing; every
// refusal is answered with the same text (messages::not_allowed), made only by whoever
// rejects the call.
enum class AclRefusal : unsigned char {
    // No grant, allowing or denying, names the key.
    UnknownKey = 1,
    // A denying grant covers the caller.
    Denied,
    // No allowing grant covers the caller.
    NotGranted,
};

// The shell's access check of plug-in calls, over tables that never change once built.
// Any thread may check at the same time.
//
// A check is one look-up of the key and a scan of that key's grants; labels are
// matched against compiled patterns and the scopes of a granted call are shared
// objects made when the tables were built, so decide() allocates nothing, granting or
// refusing, unless a key has more scoped grants than are prepared.
// check_plugin_call() adds the refusal text that AccessControl returns: one allocation
// per refused call.
class Acl final : public AccessControl {
public:
    // Fails when a grant refers to a scope the command-scope table does not hold, when
    // a key is not "plugin:<name>|<command>", or when a scope entry does not compile.
    [[nodiscard]] static ErrorOr<std::shared_ptr<Acl const>> create(AclTables);

    // The key entries point into the tables this object owns.
    Acl(Acl const&) = delete;
    Acl& operator=(Acl const&) = delete;

    CheckResult check_plugin_call(std::string_view key, Caller const&) const override;

    // The check itself: the scopes of a granted call (null when it has none), or why it
    // is refused.
    ErrorOr<std::shared_ptr<CallScopes const>> decide(std::string_view key, Caller const&) const;

    AclTables const& tables() const { return m_tables; }

    // The keys a caller may call, in key order.
    std::vector<std::string_view> callable_keys(Caller const&) const;

private:
    // Keys with up to this many scoped grants have the scopes of every combination of
    // retained grants prepared.
    static constexpr size_t MAX_PREPARED_SCOPED_GRANTS = 8;

    struct KeyEntry {
        std::vector<CommandGrant> const* allowed = nullptr;
        std::vector<CommandGrant> const* denied = nullptr;
        std::string_view plugin;
        // Indices of the allowed grants that refer to a command scope.
        std::vector<size_t> scoped_grants;
        // By bit mask of retained scoped grants; empty when nothing is prepared.
        std::vector<std::shared_ptr<CallScopes const>> prepared;
        // Whether the key has any scope at all (a scoped grant or a global scope).
        bool has_scopes = false;
    };

    Acl() = default;
    ErrorOr<std::shared_ptr<CallScopes const>> scopes_for(KeyEntry const&, std::vector<bool> const& retained) const;

    AclTables m_tables;
    std::map<std::string, KeyEntry, std::less<>> m_keys;
};

// Whether `grant` covers a call from `caller`.
bool grant_covers(CommandGrant const&, Caller const&);

} // namespace zephrin::shell
