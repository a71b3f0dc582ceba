/*
 * Answers for plug-ins without commands with one shared empty set, whose static lifetime keeps the
 * returned reference valid.
 */
#include "shell/plugin.h"

namespace zephrin::shell {

CommandSet const& Plugin::commands() const
{
    static CommandSet const none({});
    return none;
}

} // namespace zephrin::shell
