/*
 * Builds the errors of the Bluetooth code by joining a fixed English lead with a variable detail
 * and attaching an error kind. Texts from the Bluetooth client are sorted into a missing adapter
 * or a general platform error, and a last step can put the failed operation in front of any
 * message while keeping its kind.
 */
#include "core/bluetooth/ble_error.h"

#include <string>

namespace zephrin::bluetooth::ble_errors {

namespace {
    // Errors built without a kind, such as not_connected and platform, are plain failures
    // (ErrorKind::Failed).
    Error make(std::string text, ErrorKind kind = ErrorKind::Failed) { return Error::from(std::move(text), kind); }
    // Copies the head into a string first, because the two views cannot be added directly and need
    // not outlive the error.
    std::string join(std::string_view head, std::string_view tail)
    {
        std::string text(head);
        text += tail;
        return text;
    }
}

Error adapter_not_found() { return make("Bluetooth adapter not found or not enabled", ErrorKind::NotFound); }
Error not_initialized() { return make("Adapter not initialized - call initialize() first"); }
Error not_connected() { return make("No device connected"); }
Error device_not_found(std::string_view id) { return make(join("Device not found: ", id), ErrorKind::NotFound); }
Error service_not_found(std::string_view uuid) { return make(join("Service not found: ", uuid), ErrorKind::NotFound); }
Error characteristic_not_found(std::string_view uuid)
{
    return make(join("Characteristic not found: ", uuid), ErrorKind::NotFound);
}
Error connection_failed(uint32_t count, std::string_view reason)
{
    // With a count of 3 and the reason "refused" the text is "Connection failed after 3 retries:
    // refused".
    return make(join("Connection failed after " + std::to_string(count) + " retries: ", reason), ErrorKind::Connect);
}
Error write_failed(std::string_view text) { return make(join("Write operation failed: ", text), ErrorKind::Io); }
Error read_failed(std::string_view text) { return make(join("Read operation failed: ", text), ErrorKind::Io); }
Error timeout() { return make("Timeout waiting for response", ErrorKind::Timeout); }
Error invalid_response(std::string_view text) { return make(join("Invalid response: ", text), ErrorKind::Protocol); }
Error json(std::string_view text) { return make(join("JSON parse error: ", text), ErrorKind::Protocol); }
Error utf8(std::string_view text) { return make(join("UTF-8 decode error: ", text), ErrorKind::Protocol); }
Error uuid(std::string_view text) { return make(join("UUID parse error: ", text), ErrorKind::InvalidInput); }
Error platform(std::string_view text) { return make(join("BLE platform error: ", text)); }
Error validation(std::string_view text) { return make(join("Validation error: ", text), ErrorKind::InvalidInput); }

// Matches by substring and case, so the marker may stand anywhere in a longer client message. A
// recognised text is replaced by the fixed adapter message; other texts are kept in full.
Error from_client(std::string_view text)
{
    // The two ways a platform says that the radio is off or absent.
    if (text.find("0x800710DF") != std::string_view::npos || text.find("device is not ready") != std::string_view::npos)
        return adapter_not_found();
    return platform(text);
}

Error with_lead_in(std::string_view operation, Error error)
{
    // Only the message changes, so a time-out is still recognisable by its kind. For example,
    // "initialize BLE" with adapter_not_found gives "Failed to initialize BLE: Bluetooth adapter
    // not found or not enabled", still of kind NotFound.
    error.message = "Failed to " + std::string(operation) + ": " + error.message;
    return error;
}

} // namespace zephrin::bluetooth::ble_errors
