#pragma once

#include "base/error.h"
#include "shell/acl_pattern.h"

#include <string>
#include <string_view>

namespace zephrin {
class Url;
}

namespace zephrin::shell {

// A URL pattern matched component by component against a parsed URL, as the web's URL
// Pattern standard does for the patterns scopes use: "*" matches any run of characters
// within one component, so "http://**" covers every host and "https://**:**" every port.
// A pattern written with an authority but no port covers only URLs that name no port
// (a scheme's default port is not named); components after the last one written
// match anything. Named groups and regular expressions are not part of scopes and
// stay ordinary characters.
class UrlPattern {
public:
    [[nodiscard]] static ErrorOr<UrlPattern> compile(std::string_view text);

    std::string const& text() const { return m_text; }
    bool matches(Url const&) const;

private:
    std::string m_text;
    WildcardPattern m_protocol;
    WildcardPattern m_username;
    WildcardPattern m_password;
    WildcardPattern m_hostname;
    WildcardPattern m_port;
    WildcardPattern m_pathname;
    WildcardPattern m_search;
    WildcardPattern m_hash;
};

} // namespace zephrin::shell
