/*
 * Decides whether a caller may use a plug-in command and hands back the scopes that go with the
 * permission. Acl::create takes over the tables, indexes both grant tables by command key, checks
 * the scope references and compiles the scopes. After that nothing changes, so decide() only
 * reads: it looks up the key, lets a covering denial win, then collects the allowing grants that
 * cover the caller. The set of scoped grants among them picks the scope object to return.
 */
#include "shell/acl.h"

#include "shell/invoke.h"
#include "shell/messages.h"

#include <algorithm>
#include <fmt/format.h>

namespace zephrin::shell {

namespace {

    constexpr std::string_view PLUGIN_PREFIX = "plugin:";

    // "plugin:fs|read_file" -> "fs"; nothing for any other shape.
    std::optional<std::string_view> plugin_of(std::string_view key)
    {
        // The checks reject an empty name or command: "plugin:fs|" leaves "fs|" with the bar at 2
        // and size 3, so nothing is returned. Only the first bar splits, so a later one belongs to
        // the command.
        if (!key.starts_with(PLUGIN_PREFIX))
            return std::nullopt;
        std::string_view rest = key.substr(PLUGIN_PREFIX.size());
        size_t bar = rest.find('|');
        if (bar == std::string_view::npos || bar == 0 || bar + 1 == rest.size())
            return std::nullopt;
        return rest.substr(0, bar);
    }

    // An empty list matches nothing, so a grant with neither window nor web-view patterns covers
    // no caller.
    bool any_matches(std::vector<WildcardPattern> const& patterns, std::string_view label)
    {
        return std::ranges::any_of(patterns, [&](WildcardPattern const& pattern) { return pattern.matches(label); });
    }

    // Sets only the kind and the numeric reason; the text is added in check_plugin_call.
    Error refusal(AclRefusal why)
    {
        Error refused;
        refused.kind = ErrorKind::PermissionDenied;
        refused.detail = static_cast<unsigned char>(why);
        return refused;
    }

} // namespace

bool grant_covers(CommandGrant const& grant, Caller const& caller)
{
    // Local and remote grants exclude each other: a local page never profits from a remote grant,
    // and a remote grant without an address pattern covers nobody.
    if (grant.context.kind == GrantContext::Kind::Local) {
        if (!caller.local)
            return false;
    } else if (caller.local || !grant.context.url || !grant.context.url->matches(caller.url)) {
        return false;
    }
    // Web-view patterns first; the caller's web view bears its window's label.
    return any_matches(grant.webviews, caller.label) || any_matches(grant.windows, caller.label);
}

ErrorOr<std::shared_ptr<Acl const>> Acl::create(AclTables tables)
{
    std::shared_ptr<Acl> acl(new Acl());
    // The tables must be in their final place before the loops below, because the entries keep
    // pointers to the grant vectors inside them.
    acl->m_tables = std::move(tables);

    auto entry_for = [&](std::string const& key) -> ErrorOr<KeyEntry*> {
        auto plugin = plugin_of(key);
        if (!plugin)
            return make_error(fmt::format("command key `{}` is not \"plugin:<name>|<command>\"", key));
        // A key found in both tables shares one entry. The plug-in name is a view into the map's
        // own key, which stays put as the map grows, and not into the argument.
        auto [found, inserted] = acl->m_keys.try_emplace(key);
        if (inserted)
            found->second.plugin = std::string_view(found->first).substr(PLUGIN_PREFIX.size(), plugin->size());
        return &found->second;
    };
    for (auto const& [key, grants] : acl->m_tables.denied)
        TRY(entry_for(key))->denied = &grants;
    for (auto const& [key, grants] : acl->m_tables.allowed) {
        KeyEntry* entry = TRY(entry_for(key));
        entry->allowed = &grants;
        // Indices are appended in ascending order, which the single pass in decide() relies on.
        for (size_t i = 0; i < grants.size(); ++i) {
            if (!grants[i].scope)
                continue;
            if (!acl->m_tables.command_scopes.contains(*grants[i].scope))
                return make_error(
                    fmt::format("grant {} of `{}` refers to scope {}, which the command-scope table lacks", i + 1, key,
                        *grants[i].scope));
            entry->scoped_grants.push_back(i);
        }
    }

    // Every scope compiles, whether or not a key's combinations are prepared.
    for (auto const& [number, scope] : acl->m_tables.command_scopes)
        TRY(CallScopes::compile(scope, {}));
    for (auto const& [plugin, scope] : acl->m_tables.global_scopes)
        TRY(CallScopes::compile({}, scope));

    // Runs after both tables are indexed, since the number of combinations depends on the complete
    // list of scoped grants.
    for (auto& [key, entry] : acl->m_keys) {
        auto global = acl->m_tables.global_scopes.find(entry.plugin);
        bool has_global = global != acl->m_tables.global_scopes.end() && !global->second.empty();
        entry.has_scopes = has_global || !entry.scoped_grants.empty();
        if (!entry.has_scopes || entry.scoped_grants.size() > MAX_PREPARED_SCOPED_GRANTS)
            continue;
        // Three scoped grants give 8 combinations, and mask 5 (binary 101) keeps the first and
        // third. The limit of 8 grants caps this at 256 objects per key.
        size_t combinations = size_t(1) << entry.scoped_grants.size();
        entry.prepared.reserve(combinations);
        for (uint64_t mask = 0; mask < combinations; ++mask) {
            std::vector<bool> retained(entry.scoped_grants.size());
            for (size_t bit = 0; bit < retained.size(); ++bit)
                retained[bit] = (mask >> bit) & 1;
            // Masks are visited from 0 upwards, so each result lands at the index equal to its
            // mask. Combinations without any scope store null and still take their place.
            entry.prepared.push_back(TRY(acl->scopes_for(entry, retained)));
        }
    }
    return std::shared_ptr<Acl const>(std::move(acl));
}

// Joins the allow and deny lists of the retained grants, adds the plug-in's global scope and
// compiles the result. `retained` needs one element per scoped grant, in the same order.
ErrorOr<std::shared_ptr<CallScopes const>> Acl::scopes_for(
    KeyEntry const& entry, std::vector<bool> const& retained) const
{
    Scope command;
    for (size_t n = 0; n < entry.scoped_grants.size(); ++n) {
        if (!retained[n])
            continue;
        // The look-up cannot throw, because create() has already checked that each scope number is
        // in the table.
        Scope const& scope = m_tables.command_scopes.at(*(*entry.allowed)[entry.scoped_grants[n]].scope);
        command.allow.insert(command.allow.end(), scope.allow.begin(), scope.allow.end());
        command.deny.insert(command.deny.end(), scope.deny.begin(), scope.deny.end());
    }
    Scope global;
    if (auto found = m_tables.global_scopes.find(entry.plugin); found != m_tables.global_scopes.end())
        global = found->second;
    if (command.empty() && global.empty())
        return nullptr;
    return std::make_shared<CallScopes const>(TRY(CallScopes::compile(std::move(command), std::move(global))));
}

// Drops the particular reason for the refusal, so the answer does not tell an unknown key from a
// denied one.
AccessControl::CheckResult Acl::check_plugin_call(std::string_view key, Caller const& caller) const
{
    auto decided = decide(key, caller);
    if (!decided)
        return make_error(messages::not_allowed(key), ErrorKind::PermissionDenied);
    return std::move(*decided);
}

ErrorOr<std::shared_ptr<CallScopes const>> Acl::decide(std::string_view key, Caller const& caller) const
{
    auto found = m_keys.find(key);
    if (found == m_keys.end())
        return std::unexpected(refusal(AclRefusal::UnknownKey));
    KeyEntry const& entry = found->second;
    // Denials come first, so one covering denial outweighs any number of allowing grants.
    if (entry.denied
        && std::ranges::any_of(*entry.denied, [&](auto const& grant) { return grant_covers(grant, caller); }))
        return std::unexpected(refusal(AclRefusal::Denied));
    // A key that appears only in the denied table has an entry but no allowing grants.
    if (!entry.allowed)
        return std::unexpected(refusal(AclRefusal::NotGranted));

    bool retained = false;
    uint64_t mask = 0;
    size_t next_scoped = 0;
    auto const& grants = *entry.allowed;
    // `next_scoped` walks the scoped indices in step with `i`. With scoped grants at 1 and 3 and a
    // caller covered by grants 0 and 3, the match at 3 is the second scoped one, so the mask
    // becomes 2. The scan goes on after the first match because each further match may add a
    // scope.
    for (size_t i = 0; i < grants.size(); ++i) {
        bool scoped = next_scoped < entry.scoped_grants.size() && entry.scoped_grants[next_scoped] == i;
        if (grant_covers(grants[i], caller)) {
            retained = true;
            // The bound keeps the shift within the mask's 64 bits; keys beyond it do not use the
            // mask.
            if (scoped && next_scoped < MAX_PREPARED_SCOPED_GRANTS)
                mask |= uint64_t(1) << next_scoped;
        }
        if (scoped)
            ++next_scoped;
    }
    if (!retained)
        return std::unexpected(refusal(AclRefusal::NotGranted));
    if (!entry.has_scopes)
        return nullptr;
    if (!entry.prepared.empty())
        return entry.prepared[mask];
    // More scoped grants than are prepared: build the scopes of this call. Every entry
    // compiled when the tables were built, so this cannot fail.
    std::vector<bool> retained_scoped(entry.scoped_grants.size());
    for (size_t n = 0; n < entry.scoped_grants.size(); ++n)
        retained_scoped[n] = grant_covers(grants[entry.scoped_grants[n]], caller);
    return MUST(scopes_for(entry, retained_scoped));
}

std::vector<std::string_view> Acl::callable_keys(Caller const& caller) const
{
    std::vector<std::string_view> keys;
    for (auto const& [key, entry] : m_keys) {
        // Tests whether the call is granted, not the pointer, so commands granted without scopes
        // are listed too. The views point into this object's keys and must not outlive it.
        if (decide(key, caller))
            keys.push_back(key);
    }
    return keys;
}

} // namespace zephrin::shell
