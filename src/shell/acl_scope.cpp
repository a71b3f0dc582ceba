/*
 * Compiles the scope entries of a call into matchers and decides whether a URL may be requested or
 * opened. CallScopes::compile merges the command and global scopes into one allowed and one denied
 * group; both checks then need an allowed match and no denied one. They differ in what they
 * compare: check_http_url a parsed URL, check_opener_url the text as given.
 */
#include "shell/acl_scope.h"

#include "base/text/url.h"

#include <algorithm>
#include <fmt/format.h>

namespace zephrin::shell {

namespace {

    ErrorOr<void> compile_entries(std::vector<Json> const& entries, ScopeMatchers& matchers)
    {
        for (auto const& entry : entries) {
            // Exactly one member is required, so an entry with both "path" and "url" is an error
            // and neither is dropped silently.
            if (!entry.is_object() || entry.size() != 1)
                return make_error(fmt::format("scope entry {} is not an object with one member", entry.dump()));
            if (auto path = entry.find("path"); path != entry.end() && path->is_string()) {
                matchers.paths.push_back(TRY(PathPattern::compile(path->get<std::string>())));
                continue;
            }
            if (auto url = entry.find("url"); url != entry.end() && url->is_string()) {
                auto const& text = url->get_ref<std::string const&>();
                // A URL entry is compiled twice, once for each check. It has to satisfy
                // UrlPattern, so a text without a scheme fails even if only the opener would use
                // it.
                matchers.urls.push_back(TRY(UrlPattern::compile(text)));
                matchers.url_texts.push_back(TRY(WildcardPattern::compile(text, WildcardPattern::Syntax::StarOnly)));
                continue;
            }
            return make_error(fmt::format("scope entry {} has neither a \"path\" nor a \"url\" text", entry.dump()));
        }
        return {};
    }

} // namespace

ErrorOr<CallScopes> CallScopes::compile(Scope command, Scope global)
{
    CallScopes scopes;
    // The entries are compiled before the scopes are moved into the result below, which would
    // leave these lists empty.
    TRY(compile_entries(command.allow, scopes.m_allowed));
    TRY(compile_entries(global.allow, scopes.m_allowed));
    TRY(compile_entries(command.deny, scopes.m_denied));
    TRY(compile_entries(global.deny, scopes.m_denied));
    scopes.m_command = std::move(command);
    scopes.m_global = std::move(global);
    return scopes;
}

ErrorOr<void> check_http_url(CallScopes const* scopes, std::string_view text)
{
    auto refuse = [&] {
        return make_error(
            fmt::format("url not allowed on the configured scope: {}", text), ErrorKind::PermissionDenied);
    };
    if (!scopes)
        return refuse();
    auto url = Url::parse(text);
    if (!url)
        return refuse();
    auto covers = [&](UrlPattern const& pattern) { return pattern.matches(*url); };
    // any_of is false for an empty list, so a scope without allowed URLs refuses everything.
    if (std::ranges::any_of(scopes->denied().urls, covers) || !std::ranges::any_of(scopes->allowed().urls, covers))
        return refuse();
    return {};
}

ErrorOr<void> check_opener_url(CallScopes const* scopes, std::string_view url)
{
    // The URL is not parsed here, so a different spelling of the same address can give a different
    // answer.
    auto covers = [&](WildcardPattern const& pattern) { return pattern.matches(url); };
    if (!scopes || std::ranges::any_of(scopes->denied().url_texts, covers)
        || !std::ranges::any_of(scopes->allowed().url_texts, covers))
        return make_error(fmt::format("Not allowed to open url {}", url), ErrorKind::PermissionDenied);
    return {};
}

} // namespace zephrin::shell
