#include "app/capabilities.h"

#include "shell/access.h"
#include "shell/invoke.h"
#include "shell/messages.h"

namespace zephrin::app {

namespace {

// The grant tables are still empty: every plug-in command is refused, as the shell
// refuses a command that no grant names.
class NoGrants final : public shell::AccessControl {
public:
    std::expected<Json, std::string> check_plugin_call(std::string_view key, shell::Caller const&) const override
    {
        return std::unexpected(shell::messages::not_allowed(key));
    }
};

} // namespace

std::shared_ptr<shell::AccessControl const> build_access_control() { return std::make_shared<NoGrants>(); }

} // namespace zephrin::app
