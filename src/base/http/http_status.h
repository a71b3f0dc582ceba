#pragma once

#include <string>
#include <string_view>

namespace zephrin::http {

// The standard reason phrase of an HTTP status ("Not Found" for 404), empty for a code
// without one.
std::string_view reason_phrase(int status);

// The code with its phrase, as HTTP libraries print a status: "404 Not Found", or
// "599 <unknown status code>".
std::string status_text(int status);

} // namespace zephrin::http
