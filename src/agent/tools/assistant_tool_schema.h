#pragma once

#include "base/json/json.h"

#include <optional>
#include <string>
#include <string_view>

// How the cloud-assistant tool presents itself to the model, and the small reads and
// writes on the message parts of the assistant's streamed reply that the tool's request
// side relies on. Pure functions; any thread.
namespace zephrin::agent {

inline constexpr std::string_view BOX_ASSISTANT_TOOL_NAME = "box_assistant";

std::string box_assistant_description();

// The arguments schema: a required `prompt` and an optional `context`, both texts.
Json box_assistant_parameters();

// The label of a call: its prompt as text, cut in the middle to 200 UTF-16 units.
std::string box_assistant_summary(Json const& arguments);

// The result when the assistant's final reply holds no text.
std::string box_assistant_no_text();

// The tool a part stands for: the rest after "tool-", the `toolName` of a "dynamic-tool"
// part, or else the type itself; empty for anything that is not an object with a text type.
std::string ui_part_tool_name(Json const& part);

// Whether the part is a tool part whose cloud action waits for the user's approval.
bool ui_part_awaits_approval(Json const& part);

// Sets the member, or removes it when there is no value; the object keeps its keys sorted.
// Anything but an object is left as it is.
void json_map_set_optional(Json& object, std::string const& key, std::optional<Json> value);

} // namespace zephrin::agent
