#pragma once

#include "base/error.h"
#include "base/json/json.h"

#include <string_view>

namespace zephrin::json {

// As parse_text(text) of the strict reader (base/json/strict_json.h), with its nesting limit
// and its error texts, into a value whose objects keep their members in the order the
// text gives them (a member given twice keeps its first place and its later value): for
// messages passed on to a page as they came.
ErrorOr<OrderedJson> parse_ordered_text(std::string_view text);

} // namespace zephrin::json
