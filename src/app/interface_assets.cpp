/*
 * Provides one shared, read-only asset source that answers each request from the embedded asset
 * table, under the security policy it has held since construction.
 */
#include "app/interface_assets.h"

#include "base/assets/asset_server.h"

namespace zephrin::app {

namespace {

    class EmbeddedInterface final : public shell::AssetSource {
    public:
        explicit EmbeddedInterface(shell::SecurityConfig security)
            : m_security(std::move(security))
        {
        }

        // With neither mark present, find_first_of gives npos and substr keeps the whole path.
        AssetResponse serve(std::string_view request_path) const override
        {
            // Only the path names an asset; a query or fragment does not.
            request_path = request_path.substr(0, request_path.find_first_of("?#"));
            return serve_asset(embedded_interface_assets(), m_security.csp, m_security.csp_exemptions, request_path);
        }

    private:
        shell::SecurityConfig m_security;
    };

} // namespace

std::shared_ptr<shell::AssetSource const> embedded_interface(shell::SecurityConfig const& security)
{
    // The configuration is copied into the source, so the caller's may go first.
    return std::make_shared<EmbeddedInterface>(security);
}

} // namespace zephrin::app
