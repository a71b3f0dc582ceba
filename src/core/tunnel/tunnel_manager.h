#pragma once

namespace zephrin::tunnel {

// Managed state of the peer tunnel. The set-up hook registers it empty (no tunnel
// configuration, no running tunnel, counters at zero) before the main window exists;
// the tunnel commands look it up on the application.
class TunnelManager {
public:
    // The type name under which the command table asks for this state.
    static constexpr char const* STATE_NAME = "TunnelManager";
};

} // namespace zephrin::tunnel
