#pragma once

#include "base/error.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

// p11-kit's pkcs11.h names its function list this way.
struct _CK_FUNCTION_LIST;

// One PKCS#11 module (a vendor's .so) loaded with dlopen and initialised, and the short
// texts its failures are reported with. The module is shared by reference count between
// the operation that loaded it and what uses it (sessions, a TLS signing key); the last
// reference finalises it and unloads the library. A module object is used by one
// operation at a time: every operation holds smart_card_lock().
namespace zephrin::smart_card {

// PKCS#11 handles and numbers (CK_ULONG), without the C header.
using Pkcs11Ulong = unsigned long;
using SessionHandle = Pkcs11Ulong;
using ObjectHandle = Pkcs11Ulong;
using ReturnValue = Pkcs11Ulong;

// Serialises every smart-card operation of the process: a listing, a signature, a
// forwarded request. A module is never initialised or finalised by two at once.
std::mutex& smart_card_lock();

// The text a failing PKCS#11 call is reported with: "no_token", "pin_incorrect",
// "pin_locked", or "error: " with the function and the return value.
std::string pkcs11_error_text(std::string_view function, ReturnValue);
// A failure of the client itself (a number out of the type's range, a missing function).
std::string pkcs11_client_error_text(std::string_view description);
// The name of a return value ("CKR_PIN_INCORRECT"), or its number in hexadecimal.
std::string return_value_name(ReturnValue);

class Pkcs11Module {
public:
    // Loads the library at `path` (no search: the text is used as given), gets its
    // function list and initialises it with the OS's locking. A module another user of
    // the process has initialised already is used as it is. Fails with "module: ..." or
    // the PKCS#11 texts above.
    [[nodiscard]] static ErrorOr<std::shared_ptr<Pkcs11Module>> load(std::string const& path);

    ~Pkcs11Module();
    Pkcs11Module(Pkcs11Module const&) = delete;
    Pkcs11Module& operator=(Pkcs11Module const&) = delete;

    _CK_FUNCTION_LIST& functions() const { return *m_functions; }
    std::string const& path() const { return m_path; }

private:
    Pkcs11Module(std::string path, void* library, _CK_FUNCTION_LIST* functions);

    std::string m_path;
    void* m_library { nullptr };
    _CK_FUNCTION_LIST* m_functions { nullptr };
    bool m_initialised { false };
};

// An open session, closed when this goes. Keeps its module loaded.
class Pkcs11Session {
public:
    // Opens a serial session (read-only, no callback) on the slot. The slot id must fit
    // in 32 bits: larger ones fail with the client's conversion text.
    [[nodiscard]] static ErrorOr<std::unique_ptr<Pkcs11Session>> open(std::shared_ptr<Pkcs11Module>, uint64_t slot);

    ~Pkcs11Session();
    Pkcs11Session(Pkcs11Session const&) = delete;
    Pkcs11Session& operator=(Pkcs11Session const&) = delete;

    SessionHandle handle() const { return m_handle; }
    _CK_FUNCTION_LIST& functions() const { return m_module->functions(); }
    // Logs out; the result is of no interest to anyone.
    void logout();

private:
    Pkcs11Session(std::shared_ptr<Pkcs11Module> module, SessionHandle handle)
        : m_module(std::move(module))
        , m_handle(handle)
    {
    }

    std::shared_ptr<Pkcs11Module> m_module;
    SessionHandle m_handle;
};

} // namespace zephrin::smart_card
