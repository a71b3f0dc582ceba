/*
 * Hands the shell the frame script, copied into a string of its own per call.
 */
#include "core/embedded_links/embedded_links_plugin.h"

#include "core/embedded_links/frame_script.h"

namespace zephrin::embedded_links {

std::vector<std::string> EmbeddedLinksPlugin::initialization_scripts() const { return { std::string(frame_script()) }; }

} // namespace zephrin::embedded_links
