#pragma once

#include "base/error.h"

#include <optional>
#include <string>
#include <string_view>

// The text forms in which the interface names keys and hands over data. Pure; any thread.
namespace zephrin::smart_card {

// Bytes as lower-case hexadecimal, two digits per byte.
std::string hex_encode(std::string_view bytes);

// A key id as the listing writes it (either case accepted). Fails with "error: bad key id".
ErrorOr<std::string> decode_key_id(std::string_view text);

} // namespace zephrin::smart_card
