#pragma once

#include "base/error.h"
#include "base/json/json.h"

#include <string>
#include <string_view>
#include <vector>

// The check a tool call's arguments pass before the tool runs: the model's arguments
// against the JSON schema the tool declares. It understands a fixed subset of JSON
// Schema (type, enum, const, minimum, maximum, minLength, maxLength, items, required,
// properties, additionalProperties false) and ignores every other keyword. Each
// violation becomes one English sentence naming the place of the failing value
// ("arguments/paths/0 must be string"). Plain functions; any thread may call them.
namespace zephrin::agent {

// Success, or an error of kind InvalidInput whose message is every violation joined by
// "; " in the order found. Arguments that are not an object fail with "arguments must be
// an object", with or without a schema; without a schema any object passes.
[[nodiscard]] ErrorOr<void> tool_args_validate(Json const* schema, Json const& arguments);

// Checks one value against one schema and appends a text per violation. The walk follows
// the schema's own `properties` and `items`, never the value's nesting, and stops with a
// violation below a fixed depth so that no schema can exhaust the stack.
void schema_validate_value(
    Json const& schema, Json const& value, std::string_view path, std::vector<std::string>& errors);

// Deep equality of two parsed values: same kind and value, object members by key.
// Integers compare by value whatever their stored sign; an integer never equals a float,
// because the writer gave that one a fraction or an exponent. Recursive: both values
// must come from a parser that bounds their nesting.
bool json_equal(Json const& a, Json const& b);

} // namespace zephrin::agent
