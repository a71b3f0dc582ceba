#pragma once

#include <nlohmann/json.hpp>

namespace zephrin {

// Generic values: object keys in byte order.
using Json = nlohmann::json;
// Records with a fixed member order.
using OrderedJson = nlohmann::ordered_json;

} // namespace zephrin
