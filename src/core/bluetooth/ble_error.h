#pragma once

#include "base/error.h"

#include <cstdint>
#include <string_view>

// The errors of the appliance commands. Each is an Error whose message is the text the
// page shows after the command's lead-in; the time-out is the only one callers tell
// apart, by its kind (ErrorKind::Timeout).
namespace zephrin::bluetooth::ble_errors {

Error adapter_not_found();
Error not_initialized();
Error not_connected();
Error device_not_found(std::string_view id);
Error service_not_found(std::string_view uuid);
Error characteristic_not_found(std::string_view uuid);
Error connection_failed(uint32_t count, std::string_view reason);
Error write_failed(std::string_view text);
Error read_failed(std::string_view text);
Error timeout();
Error invalid_response(std::string_view text);
Error json(std::string_view text);
Error utf8(std::string_view text);
Error uuid(std::string_view text);
Error platform(std::string_view text);
Error validation(std::string_view text);

// A failure of the Bluetooth LE client: an adapter that is missing or not ready, or
// else a platform error carrying the client's text.
Error from_client(std::string_view text);

// "<lead-in>: <message>", the text a failed command returns.
Error with_lead_in(std::string_view operation, Error);

} // namespace zephrin::bluetooth::ble_errors
