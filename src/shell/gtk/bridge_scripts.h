#pragma once

#include <string>
#include <string_view>

namespace zephrin::shell::gtk {

// The isolated script world in which the native message handler lives. Page scripts
// cannot reach it, so a frame cannot claim another frame's address.
inline constexpr char const* BRIDGE_WORLD = "zephrin-bridge";
// The message handler's name, as the page's bridge calls it.
inline constexpr char const* BRIDGE_HANDLER = "zephrin";

// Page side, in every frame: `window.webkit.messageHandlers.zephrin.postMessage(text)`
// hands the text to the relay, and answers the relay hands back go to the page's
// `window.__zephrin_receive`.
std::string_view page_shim_script();

// Isolated world, in every frame: passes each message on to the native handler together
// with the address of the frame it came from, and hands the native answer back; answers
// the reads of a body that the program sent ahead with its head itself.
std::string_view relay_script();

// Page side, in the program's own frames: media elements given a local-file address
// (either form) load it from the media server at `origin` instead, since the media
// engine cannot use the scheme, and so do images given its http form, which WebKit
// never hands to a scheme handler. Covers the `src` properties, setAttribute,
// `new Audio` and elements from markup.
std::string media_address_script(std::string_view origin);

// A script that delivers one message (a JSON text) to the page's receive function.
std::string receive_script(std::string_view message_json);

} // namespace zephrin::shell::gtk
