#pragma once

#include "records/session.h"

#include <string>
#include <utility>

namespace zephrin::test_support {

// A history entry with only its role and text, the form most context and turn tests
// build their conversations from.
inline records::ChatMessage chat_message(records::MessageRole role, std::string content = {})
{
    records::ChatMessage message;
    message.role = role;
    message.content = std::move(content);
    return message;
}

} // namespace zephrin::test_support
