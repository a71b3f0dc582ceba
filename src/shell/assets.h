#pragma once

#include "base/assets/asset_server.h"

#include <string_view>

namespace zephrin::shell {

// The program's own origin: the embedded interface, served with its security policy.
class AssetSource {
public:
    virtual ~AssetSource() = default;
    virtual AssetResponse serve(std::string_view request_path) const = 0;
};

} // namespace zephrin::shell
