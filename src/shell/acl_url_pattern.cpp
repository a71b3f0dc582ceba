/*
 * Splits a URL pattern into eight components, compiles each as a star-only wildcard, and matches a
 * parsed URL when all eight agree. compile cuts views out of the text from left to right, starting
 * from "*" for the components that may stay unwritten. The views are copied into the wildcard
 * patterns, so the result does not depend on the caller's text.
 */
#include "shell/acl_url_pattern.h"

#include "base/text/url.h"

#include <fmt/format.h>

namespace zephrin::shell {

ErrorOr<UrlPattern> UrlPattern::compile(std::string_view text)
{
    size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return make_error(fmt::format("URL pattern `{}` has no scheme", text));
    std::string_view protocol = text.substr(0, colon);
    std::string_view rest = text.substr(colon + 1);
    // A pattern without "//" after its scheme keeps all of the authority defaults, the port's "*"
    // included.
    std::string_view username = "*", password = "*", hostname = "*", port = "*";
    std::string_view pathname = "*", search = "*", hash = "*";

    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        size_t end = rest.find_first_of("/?#");
        std::string_view authority = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
            std::string_view userinfo = authority.substr(0, at);
            authority.remove_prefix(at + 1);
            size_t separator = userinfo.find(':');
            // "user@" gives a username and leaves the password at "*"; "user:@" asks for an empty
            // password.
            username = userinfo.substr(0, separator);
            password = separator == std::string_view::npos ? std::string_view("*") : userinfo.substr(separator + 1);
        }
        // Written without a port, the pattern covers URLs that name none.
        port = "";
        size_t host_end = authority.size();
        // A bracketed IPv6 host has colons of its own, so its end is the bracket and not the last
        // colon: "[::1]:8080" gives host "[::1]", brackets kept, and port "8080".
        if (authority.starts_with('[')) {
            size_t close = authority.find(']');
            if (close == std::string_view::npos)
                return make_error(fmt::format("URL pattern `{}` has an unclosed \"[\"", text));
            host_end = close + 1;
        } else if (size_t port_colon = authority.rfind(':'); port_colon != std::string_view::npos) {
            host_end = port_colon;
        }
        hostname = authority.substr(0, host_end);
        if (host_end < authority.size()) {
            if (authority[host_end] != ':')
                return make_error(fmt::format("URL pattern `{}` has text after its host", text));
            port = authority.substr(host_end + 1);
        }
    }
    // The fragment is cut off before the query, because a "?" after "#" belongs to the fragment.
    // Neither part keeps its leading sign.
    if (size_t hash_start = rest.find('#'); hash_start != std::string_view::npos) {
        hash = rest.substr(hash_start + 1);
        rest = rest.substr(0, hash_start);
    }
    if (size_t query_start = rest.find('?'); query_start != std::string_view::npos) {
        search = rest.substr(query_start + 1);
        rest = rest.substr(0, query_start);
    }
    // An unwritten path stays "*", while a written "/" covers the root path only.
    if (!rest.empty())
        pathname = rest;

    using Syntax = WildcardPattern::Syntax;
    UrlPattern pattern;
    pattern.m_text = std::string(text);
    // StarOnly compilation has no failing case, so the errors of this method all come from the
    // splitting above.
    pattern.m_protocol = TRY(WildcardPattern::compile(protocol, Syntax::StarOnly));
    pattern.m_username = TRY(WildcardPattern::compile(username, Syntax::StarOnly));
    pattern.m_password = TRY(WildcardPattern::compile(password, Syntax::StarOnly));
    pattern.m_hostname = TRY(WildcardPattern::compile(hostname, Syntax::StarOnly));
    pattern.m_port = TRY(WildcardPattern::compile(port, Syntax::StarOnly));
    pattern.m_pathname = TRY(WildcardPattern::compile(pathname, Syntax::StarOnly));
    pattern.m_search = TRY(WildcardPattern::compile(search, Syntax::StarOnly));
    pattern.m_hash = TRY(WildcardPattern::compile(hash, Syntax::StarOnly));
    return pattern;
}

bool UrlPattern::matches(Url const& url) const
{
    // A URL that names no port gives the empty text, which a port pattern of "" or "*" covers.
    std::string port = url.port() ? std::to_string(*url.port()) : std::string();
    return m_protocol.matches(url.scheme()) && m_username.matches(url.username()) && m_password.matches(url.password())
        && m_hostname.matches(url.host_text()) && m_port.matches(port) && m_pathname.matches(url.pathname())
        && m_search.matches(url.query().value_or("")) && m_hash.matches(url.fragment().value_or(""));
}

} // namespace zephrin::shell
