#pragma once

#include <string_view>

namespace zephrin::shell {

// The origin under which the program's own interface is served, on every backend.
inline constexpr std::string_view LOCAL_ORIGIN = "zephrin://localhost";

// The address of a page of the program's own interface for a path such as "index.html".
std::string local_url(std::string_view path);

// Whether a page address belongs to the program's own interface: the local origin
// exactly, followed by nothing, a "/", a "?" or a "#".
bool is_local_url(std::string_view url);

} // namespace zephrin::shell
