#pragma once

#include "base/error.h"
#include "base/json/json.h"
#include "shell/acl_path_pattern.h"
#include "shell/acl_pattern.h"
#include "shell/acl_url_pattern.h"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace zephrin::shell {

// A pair of ordered lists of scope entries. An entry is a JSON object with one member:
// "path" (a path pattern of the file-system plug-in) or "url" (a URL pattern).
struct Scope {
    std::vector<Json> allow;
    std::vector<Json> deny;

    bool empty() const { return allow.empty() && deny.empty(); }
};

// The matchers compiled from scope entries, kept by kind.
struct ScopeMatchers {
    std::vector<PathPattern> paths;
    // URLs as the HTTP plug-in matches them: component by component.
    std::vector<UrlPattern> urls;
    // URLs as the opener matches them: the whole text, "*" spanning any characters.
    std::vector<WildcardPattern> url_texts;
};

// What a plug-in is given with a granted call: the command scope (joined from the
// grants the check retained) and the global scope of its plug-in, both as the lists
// the tables hold, and the matchers compiled from them once, when the tables were
// built. Immutable and shared: a call holds it through `InvokeCall::scopes`, which is
// null when neither scope has an entry.
//
// A path or URL is admitted when an allow entry of either scope covers it and no deny
// entry of either does: deny wins.
class CallScopes {
public:
    [[nodiscard]] static ErrorOr<CallScopes> compile(Scope command, Scope global);

    Scope const& command() const { return m_command; }
    Scope const& global() const { return m_global; }
    ScopeMatchers const& allowed() const { return m_allowed; }
    ScopeMatchers const& denied() const { return m_denied; }

private:
    Scope m_command;
    Scope m_global;
    ScopeMatchers m_allowed;
    ScopeMatchers m_denied;
};

// The HTTP plug-in's test of the URL of a new request; the error (PermissionDenied) is the refusal text
// "url not allowed on the configured scope: " and the URL. Only a URL that parses is
// admitted.
ErrorOr<void> check_http_url(CallScopes const*, std::string_view url);

// The opener's test of a URL to open; the error is "Not allowed to open url " and the URL.
ErrorOr<void> check_opener_url(CallScopes const*, std::string_view url);

} // namespace zephrin::shell
