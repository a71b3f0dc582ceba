#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zephrin::test_support {

// The content security policy the program is configured with (13 directives, 505
// characters), and the directives it exempts from hashing, as the asset tests serve it.
inline constexpr std::string_view PROGRAM_POLICY
    = "default-src 'self' ipc: http://ipc.localhost; "
      "connect-src 'self' ipc: http://ipc.localhost http: https: ws: wss:; "
      "img-src 'self' asset: http://asset.localhost data: blob: http: https:; "
      "media-src 'self' asset: http://asset.localhost data: blob: http: https:; "
      "font-src 'self' data:; "
      "style-src 'self' 'unsafe-inline'; "
      "style-src-elem 'self' 'unsafe-inline'; "
      "style-src-attr 'unsafe-inline'; "
      "script-src 'self' 'unsafe-eval'; "
      "frame-src 'self' https:; "
      "object-src 'none'; "
      "base-uri 'self'; "
      "form-action 'self' https:";

inline std::vector<std::string> const PROGRAM_POLICY_EXEMPTIONS { "style-src" };

} // namespace zephrin::test_support
