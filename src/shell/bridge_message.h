#pragma once

#include "base/error.h"
#include "base/json/json.h"
#include "shell/invoke.h"

#include <optional>
#include <string>
#include <string_view>

namespace zephrin::shell {

// A call or control from outside the program: a page's {id, cmd, args} through the
// desktop bridge, or a line of the harness ({id, cmd | ctl, ...}). Both come through
// here, so every message is read by the strict reader before anything walks it.
struct BridgeMessage {
    // The whole object, but for "args" when that holds an object: that is `arguments`.
    // Its containers nest at most json::MAX_DEPTH deep, so copies and conversions of its
    // parts (arguments, payloads) stay shallow.
    Json body;
    // What the answer carries back: a number or a text, or null when the message has no
    // "id".
    Json id;
    // Where the text of the "args" object lies in the message's text, checked as
    // strictly as the rest; nothing when "args" is absent or not an object.
    struct Span {
        size_t offset = 0;
        size_t length = 0;
    };
    std::optional<Span> arguments;

    // The arguments of a message read from `text`, which they take over.
    ArgumentsText take_arguments(std::string text) const;
    // Puts the arguments back into `body` as a value, for a message that is no call (a
    // harness control reads its members from the object).
    void restore_arguments(std::string_view text);
};

// Reads one message: exactly one JSON object, within the reader's nesting limit, with
// no member given twice, no byte-order mark and nothing but white space after it.
// Fails with ErrorKind::Protocol (the reader's text) when the message cannot be read at
// all, and with ErrorKind::InvalidInput when it can but its "id" is neither a number
// nor a text; the caller answers that one with an id of null.
[[nodiscard]] ErrorOr<BridgeMessage> read_bridge_message(std::string_view text);

// The arguments as a generic value, for the readers that take no text (plug-in
// commands, the access checks of their scopes). Any other payload stays as it is.
void read_arguments_value(Payload&);

// The "id" of a message that read_bridge_message() refused because it nests deeper than
// the reader's limit, when that id is the message's first member and a number or a text:
// the caller waits for an answer to it, so the call is refused under that id rather
// than left unanswered. Nothing for any other message. Reads only as far as the id.
[[nodiscard]] std::optional<Json> id_of_too_deep_message(std::string_view text);

// The "id" of a message whose first member it is, a number or a text, read from the
// message's beginning alone (`text` may be cut anywhere after it): for a message that
// could not be read whole, whose caller still waits for an answer.
[[nodiscard]] std::optional<Json> id_at_start_of_message(std::string_view text);

// The refusal of a message, or of its call, that an allocation failed for: the call
// ends with it and the program runs on.
[[nodiscard]] std::string not_enough_memory_text(size_t request_bytes);

// A page's message as the desktop bridge's relay posts it: {url, message}, the address
// of the frame that sent it and the page's own message as text.
struct PageMessage {
    std::string url;
    BridgeMessage message;
    // The page's message as text, which `message.arguments` lies in.
    std::string text;
};

// Reads the relay's envelope and the page's message inside it, with the rules and
// error kinds of read_bridge_message().
[[nodiscard]] ErrorOr<PageMessage> read_page_message(std::string_view envelope);

// id_of_too_deep_message() for the page's message inside a relay's envelope.
[[nodiscard]] std::optional<Json> id_of_too_deep_page_message(std::string_view envelope);

} // namespace zephrin::shell
