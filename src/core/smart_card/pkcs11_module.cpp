/*
 * Loads a PKCS#11 library at run time, opens sessions on its slots and turns its return codes into
 * texts. A module is opened, asked for its function list and initialised, in that order. A session
 * takes a share in the module, so the library stays loaded while the session exists. The
 * destructors undo the steps in reverse: C_CloseSession, then C_Finalize, then dlclose.
 */
#include "core/smart_card/pkcs11_module.h"

#include <array>
#include <dlfcn.h>
#include <fmt/format.h>
#include <p11-kit/pkcs11.h>
#include <utility>

namespace zephrin::smart_card {

namespace {

    constexpr uint64_t MAX_SLOT_ID = UINT32_MAX;

    struct Named {
        ReturnValue value;
        std::string_view name;
    };

    // Searched from the front by value, so the order of the rows carries no meaning. The size has
    // to follow the number of rows: one row too few would leave an entry with an empty name.
    constexpr std::array<Named, 40> NAMES { {
        { CKR_OK, "CKR_OK" },
        { CKR_CANCEL, "CKR_CANCEL" },
        { CKR_HOST_MEMORY, "CKR_HOST_MEMORY" },
        { CKR_SLOT_ID_INVALID, "CKR_SLOT_ID_INVALID" },
        { CKR_GENERAL_ERROR, "CKR_GENERAL_ERROR" },
        { CKR_FUNCTION_FAILED, "CKR_FUNCTION_FAILED" },
        { CKR_ARGUMENTS_BAD, "CKR_ARGUMENTS_BAD" },
        { CKR_ATTRIBUTE_TYPE_INVALID, "CKR_ATTRIBUTE_TYPE_INVALID" },
        { CKR_ATTRIBUTE_VALUE_INVALID, "CKR_ATTRIBUTE_VALUE_INVALID" },
        { CKR_DATA_INVALID, "CKR_DATA_INVALID" },
        { CKR_DATA_LEN_RANGE, "CKR_DATA_LEN_RANGE" },
        { CKR_DEVICE_ERROR, "CKR_DEVICE_ERROR" },
        { CKR_DEVICE_MEMORY, "CKR_DEVICE_MEMORY" },
        { CKR_DEVICE_REMOVED, "CKR_DEVICE_REMOVED" },
        { CKR_FUNCTION_NOT_SUPPORTED, "CKR_FUNCTION_NOT_SUPPORTED" },
        { CKR_KEY_HANDLE_INVALID, "CKR_KEY_HANDLE_INVALID" },
        { CKR_KEY_TYPE_INCONSISTENT, "CKR_KEY_TYPE_INCONSISTENT" },
        { CKR_KEY_FUNCTION_NOT_PERMITTED, "CKR_KEY_FUNCTION_NOT_PERMITTED" },
        { CKR_MECHANISM_INVALID, "CKR_MECHANISM_INVALID" },
        { CKR_MECHANISM_PARAM_INVALID, "CKR_MECHANISM_PARAM_INVALID" },
        { CKR_OBJECT_HANDLE_INVALID, "CKR_OBJECT_HANDLE_INVALID" },
        { CKR_OPERATION_ACTIVE, "CKR_OPERATION_ACTIVE" },
        { CKR_OPERATION_NOT_INITIALIZED, "CKR_OPERATION_NOT_INITIALIZED" },
        { CKR_PIN_INCORRECT, "CKR_PIN_INCORRECT" },
        { CKR_PIN_LEN_RANGE, "CKR_PIN_LEN_RANGE" },
        { CKR_PIN_LOCKED, "CKR_PIN_LOCKED" },
        { CKR_SESSION_CLOSED, "CKR_SESSION_CLOSED" },
        { CKR_SESSION_COUNT, "CKR_SESSION_COUNT" },
        { CKR_SESSION_HANDLE_INVALID, "CKR_SESSION_HANDLE_INVALID" },
        { CKR_TEMPLATE_INCOMPLETE, "CKR_TEMPLATE_INCOMPLETE" },
        { CKR_TOKEN_NOT_PRESENT, "CKR_TOKEN_NOT_PRESENT" },
        { CKR_TOKEN_NOT_RECOGNIZED, "CKR_TOKEN_NOT_RECOGNIZED" },
        { CKR_USER_ALREADY_LOGGED_IN, "CKR_USER_ALREADY_LOGGED_IN" },
        { CKR_USER_NOT_LOGGED_IN, "CKR_USER_NOT_LOGGED_IN" },
        { CKR_USER_PIN_NOT_INITIALIZED, "CKR_USER_PIN_NOT_INITIALIZED" },
        { CKR_USER_TYPE_INVALID, "CKR_USER_TYPE_INVALID" },
        { CKR_BUFFER_TOO_SMALL, "CKR_BUFFER_TOO_SMALL" },
        { CKR_CRYPTOKI_NOT_INITIALIZED, "CKR_CRYPTOKI_NOT_INITIALIZED" },
        { CKR_CRYPTOKI_ALREADY_INITIALIZED, "CKR_CRYPTOKI_ALREADY_INITIALIZED" },
        { CKR_FUNCTION_REJECTED, "CKR_FUNCTION_REJECTED" },
    } };

} // namespace

std::mutex& smart_card_lock()
{
    // Lives as long as the process: a blocking-pool thread may still hold it at exit.
    static auto* lock = new std::mutex;
    return *lock;
}

std::string return_value_name(ReturnValue value)
{
    for (auto const& named : NAMES) {
        if (named.value == value)
            return std::string(named.name);
    }
    // Codes outside the table, such as a vendor's own, read as hexadecimal, for example
    // 0x80000001.
    return fmt::format("0x{:X}", value);
}

// Card and PIN states become fixed words without the function's name, and a PIN of the wrong
// length reads as a wrong PIN. Other codes are spelled out, as in "error: C_Sign failed:
// CKR_DEVICE_ERROR (0x30)".
std::string pkcs11_error_text(std::string_view function, ReturnValue value)
{
    switch (value) {
    case CKR_DEVICE_REMOVED:
    case CKR_TOKEN_NOT_PRESENT:
        return "no_token";
    case CKR_PIN_INCORRECT:
    case CKR_PIN_LEN_RANGE:
        return "pin_incorrect";
    case CKR_PIN_LOCKED:
        return "pin_locked";
    default:
        return fmt::format("error: {} failed: {} (0x{:X})", function, return_value_name(value), value);
    }
}

// For failures noticed on this side of the module, where there is no return code to name.
std::string pkcs11_client_error_text(std::string_view description) { return fmt::format("error: {}", description); }

ErrorOr<std::shared_ptr<Pkcs11Module>> Pkcs11Module::load(std::string const& path)
{
    // An empty name would give the program itself rather than a module.
    if (path.empty())
        return make_error("module: empty module path", ErrorKind::InvalidInput);
    // dlopen would stop reading at the NUL and load a shorter path than the one asked for.
    if (path.find('\0') != std::string::npos)
        return make_error("module: the path holds a NUL character", ErrorKind::InvalidInput);
    // Clears any earlier message, so the reason read below belongs to this dlopen.
    dlerror();
    // RTLD_NOW makes an unresolved symbol fail here instead of in a later call. RTLD_LOCAL keeps
    // the module's C_ names out of the symbol search of libraries loaded later.
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        char const* reason = dlerror();
        return make_error(fmt::format("module: {}", reason ? reason : "cannot be loaded"), ErrorKind::NotFound);
    }
    auto get_function_list = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList"));
    CK_FUNCTION_LIST_PTR functions = nullptr;
    if (!get_function_list) {
        dlclose(library);
        return make_error(fmt::format("module: {} has no C_GetFunctionList", path));
    }
    if (CK_RV rv = get_function_list(&functions); rv != CKR_OK || !functions) {
        dlclose(library);
        return make_error(fmt::format("module: C_GetFunctionList failed: {}", return_value_name(rv)));
    }
    // From here the object owns the library and its destructor closes it, so the returns below
    // need no dlclose.
    std::shared_ptr<Pkcs11Module> module(new Pkcs11Module(path, library, functions));

    CK_C_INITIALIZE_ARGS arguments {};
    // With no mutex callbacks given, this flag lets the module use the system's own locks when
    // several threads call it.
    arguments.flags = CKF_OS_LOCKING_OK;
    if (!functions->C_Initialize)
        return make_error(pkcs11_client_error_text("the module has no C_Initialize"));
    CK_RV rv = functions->C_Initialize(&arguments);
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED)
        return make_error(pkcs11_error_text("C_Initialize", rv));
    // Set last, because the destructor calls C_Finalize when this is true.
    module->m_initialised = true;
    return module;
}

Pkcs11Module::Pkcs11Module(std::string path, void* library, _CK_FUNCTION_LIST* functions)
    : m_path(std::move(path))
    , m_library(library)
    , m_functions(functions)
{
}

Pkcs11Module::~Pkcs11Module()
{
    // C_Finalize is code inside the library, so it has to run before dlclose. Its result is
    // dropped, as a destructor has no way to return it.
    if (m_initialised && m_functions->C_Finalize)
        (void)m_functions->C_Finalize(nullptr);
    dlclose(m_library);
}

ErrorOr<std::unique_ptr<Pkcs11Session>> Pkcs11Session::open(std::shared_ptr<Pkcs11Module> module, uint64_t slot)
{
    // 4294967295 is the highest id accepted; a larger one is refused before the module is called.
    if (slot > MAX_SLOT_ID)
        return make_error(pkcs11_client_error_text(fmt::format("slot id {} does not fit a PKCS#11 slot id", slot)));
    CK_SESSION_HANDLE handle = 0;
    // PKCS#11 requires CKF_SERIAL_SESSION. Without CKF_RW_SESSION the session is read-only, which
    // is enough for signing.
    CK_RV rv = module->functions().C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &handle);
    if (rv != CKR_OK)
        return make_error(pkcs11_error_text("C_OpenSession", rv));
    return std::unique_ptr<Pkcs11Session>(new Pkcs11Session(std::move(module), handle));
}

// The body runs before the members are released, so the module is still loaded for this call.
Pkcs11Session::~Pkcs11Session() { (void)functions().C_CloseSession(m_handle); }

void Pkcs11Session::logout() { (void)functions().C_Logout(m_handle); }

} // namespace zephrin::smart_card
