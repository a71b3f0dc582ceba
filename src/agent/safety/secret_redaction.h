#pragma once

#include <string>
#include <string_view>

// Replaces recognisable credentials in a text by a fixed mark before the text reaches
// the model, the session history or the user: tool outputs and errors, the summary of a
// call's key arguments, the command shown in a consent request, and tool messages of a
// loaded session.
namespace zephrin::agent {

inline constexpr std::string_view REDACTION_MARK = "[REDACTED BY TAVO]";

// The text with, in this order, private-key blocks in PEM armour, JSON Web Tokens,
// vendor API tokens, and then in one pass the values of credential assignments
// ("password=...", "db_password: ...", a JSON "password": "...") and the secrets of a
// command line or an address (--password x, curl -u user:pass, Bearer <token>,
// scheme://user:pass@host) replaced by REDACTION_MARK; an assignment keeps its key and
// separator, an option its name, a pair its user, an address its scheme and user, as
// written. A text without any of them comes back unchanged. Pure, thread-safe, linear
// in the length of the text.
std::string redact_secrets(std::string_view text);

} // namespace zephrin::agent
