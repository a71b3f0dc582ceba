/*
 * Keeps each flag in a function-local static, so it exists from the first call, even one made
 * during static initialisation.
 */
#include "core/process_flags/process_flags.h"

namespace zephrin {

std::atomic<bool>& airgap_enabled()
{
    static std::atomic<bool> flag { false };
    return flag;
}

std::atomic<bool>& updater_registered()
{
    static std::atomic<bool> flag { false };
    return flag;
}

std::atomic<bool>& tray_available()
{
    static std::atomic<bool> flag { false };
    return flag;
}

} // namespace zephrin
