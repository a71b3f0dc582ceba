#include "core/embedded_links/frame_script.h"

#include <cstddef>

// Defined by the assembler source that the build generates from frame_script.js.
extern "C" char const zephrin_embedded_links_frame_script[];
extern "C" char const zephrin_embedded_links_frame_script_end[];

namespace zephrin::embedded_links {

std::string_view frame_script()
{
    return { zephrin_embedded_links_frame_script,
        static_cast<size_t>(zephrin_embedded_links_frame_script_end - zephrin_embedded_links_frame_script) };
}

} // namespace zephrin::embedded_links
