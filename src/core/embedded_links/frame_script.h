#pragma once

#include <string_view>

namespace zephrin::embedded_links {

// The script that the "embedded-links" plug-in has the shell inject into every frame of
// every web view, before the page's own scripts. It lives in frame_script.js and is
// part of the program image; the view stays valid for the life of the process.
std::string_view frame_script();

} // namespace zephrin::embedded_links
