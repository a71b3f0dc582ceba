#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zephrin::shell {

struct AssetResponse {
    uint16_t status = 200;
    std::map<std::string, std::string> headers;
    std::string body;
};

// The program's own origin: the embedded interface, served with its security policy.
class AssetSource {
public:
    virtual ~AssetSource() = default;
    virtual AssetResponse serve(std::string_view request_path) const = 0;
};

} // namespace zephrin::shell
