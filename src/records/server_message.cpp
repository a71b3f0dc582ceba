#include "records/server_message.h"

namespace zephrin::records {

ErrorOr<std::string> serialize_server_message(ServerMessage const& message) { return json::write_text(message); }

bool JsonTextSink::send(ServerMessage const& message)
{
    // The channel takes the text; the message stays the caller's for the next sink.
    auto text = serialize_server_message(message);
    if (!text)
        return false;
    return m_deliver && m_deliver(std::move(*text));
}

} // namespace zephrin::records
