// GnuTLS's functions as the court's TLS exchange calls them, each opening the library on
// the first call instead of the program linking it. GnuTLS and the libraries it brings
// (nettle, hogweed, GMP, p11-kit) serve only the exchange that signs with a smart card,
// yet were mapped and relocated before main on every start.
//
// Only the functions this folder calls are here; the linker names any other the first
// time a file calls it. A library that cannot be opened leaves every call failing with
// GNUTLS_E_INTERNAL_ERROR, and the loader's reason is printed once.

#include "base/process/shared_library.h"

#include <cstdlib>
#include <fmt/format.h>
#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>

extern "C" {

// The allocator GnuTLS hands its buffers out and takes them back with: the library's own
// once it is open, the C allocator (GnuTLS's default) until then.
gnutls_alloc_function gnutls_malloc = std::malloc;
// Paired with gnutls_malloc above: a buffer must go back to the allocator it came from, so
// open_gnutls switches both variables one straight after the other.
gnutls_free_function gnutls_free = std::free;

// GnuTLS starts only for a user that asks it to (gnutls_global_init), as the exchange
// below does. Left to start itself as it is loaded, it did so whenever libcurl was
// opened, which brings GnuTLS in through librtmp and OpenLDAP without using it: its
// tables, half a megabyte, stayed for the life of the program. The other libraries in
// the process that use it (those two, GIO's TLS module, CUPS) all ask. GnuTLS reads this
// from the program, which exports it (CMakeLists.txt); an environment variable would do
// the same but reach every child.
GNUTLS_SKIP_GLOBAL_INIT

} // extern "C"

namespace zephrin::court_filing {

namespace {

    // The name carries the library's ABI number, so the loader takes the runtime library itself
    // and not the unversioned link that development packages install. The headers this program is
    // built against must describe that same ABI, since the function types below come from them.
    constexpr char const* GNUTLS_LIBRARY = "libgnutls.so.30";

    // One pointer for each wrapper at the end of the file, named as the GnuTLS function without
    // its gnutls_ prefix; the macro in open_gnutls depends on that naming. decltype takes the type
    // from the header's declaration without calling or evaluating anything, so a changed signature
    // in the header carries over to the field by itself.
    struct GnutlsFunctions {
        decltype(&gnutls_certificate_allocate_credentials) certificate_allocate_credentials;
        decltype(&gnutls_certificate_free_credentials) certificate_free_credentials;
        decltype(&gnutls_certificate_set_retrieve_function2) certificate_set_retrieve_function2;
        decltype(&gnutls_certificate_set_x509_system_trust) certificate_set_x509_system_trust;
        decltype(&gnutls_certificate_set_x509_trust_dir) certificate_set_x509_trust_dir;
        decltype(&gnutls_certificate_set_x509_trust_file) certificate_set_x509_trust_file;
        decltype(&gnutls_certificate_verification_status_print) certificate_verification_status_print;
        decltype(&gnutls_credentials_set) credentials_set;
        decltype(&gnutls_deinit) deinit;
        decltype(&gnutls_handshake) handshake;
        decltype(&gnutls_handshake_set_timeout) handshake_set_timeout;
        decltype(&gnutls_init) init;
        decltype(&gnutls_pcert_deinit) pcert_deinit;
        decltype(&gnutls_pcert_import_x509_raw) pcert_import_x509_raw;
        decltype(&gnutls_priority_set_direct) priority_set_direct;
        decltype(&gnutls_privkey_deinit) privkey_deinit;
        decltype(&gnutls_privkey_import_ext4) privkey_import_ext4;
        decltype(&gnutls_privkey_init) privkey_init;
        decltype(&gnutls_pubkey_get_pk_algorithm) pubkey_get_pk_algorithm;
        decltype(&gnutls_record_recv) record_recv;
        decltype(&gnutls_record_send) record_send;
        decltype(&gnutls_server_name_set) server_name_set;
        decltype(&gnutls_session_get_ptr) session_get_ptr;
        decltype(&gnutls_session_get_verify_cert_status) session_get_verify_cert_status;
        decltype(&gnutls_session_set_ptr) session_set_ptr;
        decltype(&gnutls_session_set_verify_cert) session_set_verify_cert;
        decltype(&gnutls_strerror) strerror;
        decltype(&gnutls_transport_set_errno) transport_set_errno;
        decltype(&gnutls_transport_set_ptr) transport_set_ptr;
        decltype(&gnutls_transport_set_pull_function) transport_set_pull_function;
        decltype(&gnutls_transport_set_pull_timeout_function) transport_set_pull_timeout_function;
        decltype(&gnutls_transport_set_push_function) transport_set_push_function;
    };

    // Builds the whole table or none of it: TRY leaves with the error at the first symbol that
    // cannot be found, so a caller that holds a table can use any field without checking it. The
    // order matters. The library is opened, then started, then its allocator is taken over, and
    // last the functions are looked up.
    ErrorOr<GnutlsFunctions> open_gnutls()
    {
        auto library = TRY(SharedLibrary::open(GNUTLS_LIBRARY));
        // Looked up on its own and kept out of the table because this is the one place that calls
        // it. With the automatic start switched off above, nothing else in this file starts the
        // library.
        auto global_init = TRY(library.function<decltype(gnutls_global_init)>("gnutls_global_init"));
        // GnuTLS reports errors as negative numbers and success as zero, so a result of -50 ends
        // here with "GnuTLS did not start (error -50)". The number is given bare because
        // gnutls_strerror would be the wrapper below, which asks for the very table still being
        // opened.
        if (int error = global_init(); error < 0)
            return make_error(fmt::format("GnuTLS did not start (error {})", error));
        // The symbol is a variable that holds a function pointer, not a function, so the look-up
        // gives its address and the star copies the pointer out of it. The copy is taken once; a
        // later change to the library's own variable would not show here.
        gnutls_malloc = *TRY(library.variable<gnutls_alloc_function>("gnutls_malloc"));
        // Text and data that the library allocates for a caller, such as the output of
        // gnutls_certificate_verification_status_print, are released through this pointer, so it
        // has to be the library's own before any such call is made.
        gnutls_free = *TRY(library.variable<gnutls_free_function>("gnutls_free"));
        // The header's declaration gives each function's type, so a mismatch fails to build.
#define ZEPHRIN_GNUTLS_FUNCTION(name) TRY(library.function<decltype(gnutls_##name)>("gnutls_" #name))
        // The macro builds both the type and the symbol name from one word: init becomes
        // decltype(gnutls_init) and "gnutls_init". The entries must stand in the order of the
        // struct's fields, as C++ requires of designated initializers. A field left out here would
        // still compile and hold a null pointer, which its wrapper would then call, so a new field
        // needs its line here too.
        return GnutlsFunctions {
            .certificate_allocate_credentials = ZEPHRIN_GNUTLS_FUNCTION(certificate_allocate_credentials),
            .certificate_free_credentials = ZEPHRIN_GNUTLS_FUNCTION(certificate_free_credentials),
            .certificate_set_retrieve_function2 = ZEPHRIN_GNUTLS_FUNCTION(certificate_set_retrieve_function2),
            .certificate_set_x509_system_trust = ZEPHRIN_GNUTLS_FUNCTION(certificate_set_x509_system_trust),
            .certificate_set_x509_trust_dir = ZEPHRIN_GNUTLS_FUNCTION(certificate_set_x509_trust_dir),
            .certificate_set_x509_trust_file = ZEPHRIN_GNUTLS_FUNCTION(certificate_set_x509_trust_file),
            .certificate_verification_status_print = ZEPHRIN_GNUTLS_FUNCTION(certificate_verification_status_print),
            .credentials_set = ZEPHRIN_GNUTLS_FUNCTION(credentials_set),
            .deinit = ZEPHRIN_GNUTLS_FUNCTION(deinit),
            .handshake = ZEPHRIN_GNUTLS_FUNCTION(handshake),
            .handshake_set_timeout = ZEPHRIN_GNUTLS_FUNCTION(handshake_set_timeout),
            .init = ZEPHRIN_GNUTLS_FUNCTION(init),
            .pcert_deinit = ZEPHRIN_GNUTLS_FUNCTION(pcert_deinit),
            .pcert_import_x509_raw = ZEPHRIN_GNUTLS_FUNCTION(pcert_import_x509_raw),
            .priority_set_direct = ZEPHRIN_GNUTLS_FUNCTION(priority_set_direct),
            .privkey_deinit = ZEPHRIN_GNUTLS_FUNCTION(privkey_deinit),
            .privkey_import_ext4 = ZEPHRIN_GNUTLS_FUNCTION(privkey_import_ext4),
            .privkey_init = ZEPHRIN_GNUTLS_FUNCTION(privkey_init),
            .pubkey_get_pk_algorithm = ZEPHRIN_GNUTLS_FUNCTION(pubkey_get_pk_algorithm),
            .record_recv = ZEPHRIN_GNUTLS_FUNCTION(record_recv),
            .record_send = ZEPHRIN_GNUTLS_FUNCTION(record_send),
            .server_name_set = ZEPHRIN_GNUTLS_FUNCTION(server_name_set),
            .session_get_ptr = ZEPHRIN_GNUTLS_FUNCTION(session_get_ptr),
            .session_get_verify_cert_status = ZEPHRIN_GNUTLS_FUNCTION(session_get_verify_cert_status),
            .session_set_ptr = ZEPHRIN_GNUTLS_FUNCTION(session_set_ptr),
            .session_set_verify_cert = ZEPHRIN_GNUTLS_FUNCTION(session_set_verify_cert),
            .strerror = ZEPHRIN_GNUTLS_FUNCTION(strerror),
            .transport_set_errno = ZEPHRIN_GNUTLS_FUNCTION(transport_set_errno),
            .transport_set_ptr = ZEPHRIN_GNUTLS_FUNCTION(transport_set_ptr),
            .transport_set_pull_function = ZEPHRIN_GNUTLS_FUNCTION(transport_set_pull_function),
            .transport_set_pull_timeout_function = ZEPHRIN_GNUTLS_FUNCTION(transport_set_pull_timeout_function),
            .transport_set_push_function = ZEPHRIN_GNUTLS_FUNCTION(transport_set_push_function),
        };
#undef ZEPHRIN_GNUTLS_FUNCTION
    }

    // The single way to the table for the wrappers below. It gives null when open_gnutls failed,
    // and each wrapper tests for that before it touches a field.
    GnutlsFunctions const* loaded_gnutls()
    {
        return opened_when_needed<open_gnutls>("the smart-card TLS client is unavailable");
    }

} // namespace

} // namespace zephrin::court_filing

using zephrin::court_filing::loaded_gnutls;

extern "C" {

// The wrappers carry the names, signatures and C linkage of the GnuTLS header, so calling code
// includes that header and is written as if the library were linked. To add a function, give it a
// field in GnutlsFunctions, a line in open_gnutls and a wrapper here. When the library is missing,
// this one returns before anything is written to res.
int gnutls_certificate_allocate_credentials(gnutls_certificate_credentials_t* res)
{
    auto const* gnutls = loaded_gnutls();
    return gnutls ? gnutls->certificate_allocate_credentials(res) : GNUTLS_E_INTERNAL_ERROR;
}

// With no library no credentials can have been allocated, because allocation goes through the same
// table; there is then nothing to release and the call does nothing.
void gnutls_certificate_free_credentials(gnutls_certificate_credentials_t sc)
{
    if (auto const* gnutls = loaded_gnutls())
        gnutls->certificate_free_credentials(sc);
}

// Returns nothing, so a missing library cannot be reported here. The caller learns of it from a
// function that returns a code, such as the allocation that had to come before this.
void gnutls_certificate_set_retrieve_function2(
    gnutls_certificate_credentials_t cred, gnutls_certificate_retrieve_function2* func)
{
    if (auto const* gnutls = loaded_gnutls())
        gnutls->certificate_set_retrieve_function2(cred, func);
}

// On success GnuTLS returns the number of certificates it loaded, so zero is not an error by
// itself. The fallback is negative and cannot be mistaken for a count; the two trust functions
// after this one work the same way.
int gnutls_certificate_set_x509_system_trust(gnutls_certificate_credentials_t cred)
{
    auto const* gnutls = loaded_gnutls();
    return gnutls ? gnutls->certificate_set_x509_system_trust(cred) : GNUTLS_E_INTERNAL_ERROR;
}

int gnutls_certificate_set_x509_trust_dir(
    gnutls_certificate_credentials_t cred, const char* ca_dir, gnutls_x509_crt_fmt_t type)
{
    auto const* gnutls = loaded_gnutls();
    return gnutls ? gnutls->certificate_set_x509_trust_dir(cred, ca_dir, type) : GNUTLS_E_INTERNAL_ERROR;
}

int gnutls_certificate_set_x509_trust_file(
    gnutls_certificate_credentials_t cred, const char* cafile, gnutls_x509_crt_fmt_t type)
{
    auto const* gnutls = loaded_gnutls();
    return gnutls ? gnutls->certificate_set_x509_trust_file(cred, cafile, type) : GNUTLS_E_INTERNAL_ERROR;
}

// When the fallback is returned, out has not been written. A caller has to check the result before
// it reads or frees the text.
int gnutls_certificate_verification_status_print(
    unsigned int status, gnutls_certificate_type_t type, gnutls_datum_t* out, unsigned int flags)
{
    auto const* gnutls = loaded_gnutls();
    return gnutls ? gnutls->certificate_verification_status_print(status, type, out, flags) : GNUTLS_E_INTERNAL_ERROR;
}

int gnutls_credentials_set(gnutls_session_t session, gnutls_credentials_type_t type, void* cred)
{
    auto const* gnutls = loaded_gnutls();
    return gnutls ? gnutls->credentials_set(session, type, cred) : GNUTLS_E_INTERNAL_ERROR;
}

void gnutls_deinit(gnutls_session_t session)
{
    if (auto const* gnutls = loaded_gnutls())
        gnutls->deinit(session);
}

// GNUTLS_E_INTERNAL_ERROR is a fatal code, unlike GNUTLS_E_AGAIN, so a caller that repeats the
// handshake while the library asks for more input stops here and does not loop.
int gnutls_handshake(gnutls_session_t session)
{
    auto const* gnutls = loaded_gnutls();
    return gnutls ? gnutls->handshake(session) : GNUTLS_E_INTERNAL_ERROR;
}

void gnutls_handshake_set_timeout(gnutls_session_t session, unsigned int ms)
{
    if (auto const* gnutls = loaded_gnutls())
        gnutls->handshake_set_timeout(session, ms);
}

// Without the library the session handle is left as the caller had it, so the result must be
// checked before the handle is passed on.
int gnutls_init(gnutls_session_t* session, unsigned int flags)
{
    auto const* gnutls = loaded_gnutls();
    return gnutls ? gnutls->init(session, flags) : GNUTLS_E_INTERNAL_ERROR;
}

void gnutls_pcert_deinit(gnutls_pcert_st* pcert)
{
    if (auto const* gnutls = loaded_gnutls())
        gnutls->pcert_deinit(pcert);
}

int gnutls_pcert_import_x509_raw(
    gnutls_pcert_st* pcert, const gnutls_datum_t* cert, gnutls_x509_crt_fmt_t format, unsigned int flags)
{
    auto const* gnutls = loaded_gnutls();
    return gnutls ? gnutls->pcert_import_x509_raw(pcert, cert, format, flags) : GNUTLS_E_INTERNAL_ERROR;
}

// err_pos is set by the library alone; on the fallback it keeps whatever the caller put there and
// does not point into priorities.
int gnutls_priority_set_direct(gnutls_session_t session, const char* priorities, const char** err_pos)
{
    auto const* gnutls = loaded_gnutls();
    return gnutls ? gnutls->priority_set_direct(session, priorities, err_pos) : GNUTLS_E_INTERNAL_ERROR;
}

void gnutls_privkey_deinit(gnutls_privkey_t key)
{
    if (auto const* gnutls = loaded_gnutls())
        gnutls->privkey_deinit(key);
}

// Makes a private key out of callbacks, which is how a key that cannot leave a smart card signs:
// GnuTLS calls them with userdata when it needs a signature. On the fallback none of them has been
// stored or called, deinit_func included, so userdata remains the caller's to release.
int gnutls_privkey_import_ext4(gnutls_privkey_t pkey, void* userdata, gnutls_privkey_sign_data_func sign_data_func,
    gnutls_privkey_sign_hash_func sign_hash_func, gnutls_privkey_decrypt_func decrypt_func,
    gnutls_privkey_deinit_func deinit_func, gnutls_privkey_info_func info_func, unsigned int flags)
{
    auto const* gnutls = loaded_gnutls();
    return gnutls ? gnutls->privkey_import_ext4(
               pkey, userdata, sign_data_func, sign_hash_func, decrypt_func, deinit_func, info_func, flags)
                  : GNUTLS_E_INTERNAL_ERROR;
}

int gnutls_privkey_init(gnutls_privkey_t* key)
{
    auto const* gnutls = loaded_gnutls();
    return gnutls ? gnutls->privkey_init(key) : GNUTLS_E_INTERNAL_ERROR;
}

// The result is an algorithm number when it succeeds and negative when it fails; bits is left
// unwritten on the fallback.
int gnutls_pubkey_get_pk_algorithm(gnutls_pubkey_t key, unsigned int* bits)
{
    auto const* gnutls = loaded_gnutls();
    return gnutls ? gnutls->pubkey_get_pk_algorithm(key, bits) : GNUTLS_E_INTERNAL_ERROR;
}

// Zero means the peer ended the stream, so the fallback has to be negative: a missing library must
// not look like a reply that ended properly. The error code keeps its sign when it widens to
// ssize_t.
ssize_t gnutls_record_recv(gnutls_session_t session, void* data, size_t data_size)
{
    auto const* gnutls = loaded_gnutls();
    return gnutls ? gnutls->record_recv(session, data, data_size) : GNUTLS_E_INTERNAL_ERROR;
}

ssize_t gnutls_record_send(gnutls_session_t session, const void* data, size_t data_size)
{
    auto const* gnutls = loaded_gnutls();
    return gnutls ? gnutls->record_send(session, data, data_size) : GNUTLS_E_INTERNAL_ERROR;
}

int gnutls_server_name_set(
    gnutls_session_t session, gnutls_server_name_type_t type, const void* name, size_t name_length)
{
    auto const* gnutls = loaded_gnutls();
    return gnutls ? gnutls->server_name_set(session, type, name, name_length) : GNUTLS_E_INTERNAL_ERROR;
}

// Null is also what a session gives when no pointer was set. Inside a callback made by the library
// the table is already open, so there the answer is the library's own.
void* gnutls_session_get_ptr(gnutls_session_t session)
{
    auto const* gnutls = loaded_gnutls();
    return gnutls ? gnutls->session_get_ptr(session) : nullptr;
}

// The result is a set of bits in which zero means the certificate was accepted, so the fallback
// must not be zero. GNUTLS_CERT_INVALID makes a missing library read as a failed check; an error
// code would be taken for a mixture of unrelated bits.
unsigned int gnutls_session_get_verify_cert_status(gnutls_session_t session)
{
    auto const* gnutls = loaded_gnutls();
    return gnutls ? gnutls->session_get_verify_cert_status(session) : static_cast<unsigned>(GNUTLS_CERT_INVALID);
}

void gnutls_session_set_ptr(gnutls_session_t session, void* ptr)
{
    if (auto const* gnutls = loaded_gnutls())
        gnutls->session_set_ptr(session, ptr);
}

// Without the library no check is set up and nothing says so, but the handshake goes through the
// same table and fails as well, so no connection is made unchecked by this route.
void gnutls_session_set_verify_cert(gnutls_session_t session, const char* hostname, unsigned flags)
{
    if (auto const* gnutls = loaded_gnutls())
        gnutls->session_set_verify_cert(session, hostname, flags);
}

// The fallback is a string literal, so as with GnuTLS's own texts the caller must not free it. It
// is given for any error number, since without the library the number cannot be looked up.
const char* gnutls_strerror(int error)
{
    auto const* gnutls = loaded_gnutls();
    return gnutls ? gnutls->strerror(error) : "the TLS library could not be loaded";
}

// Meant for the push and pull callbacks: one that returns -1 uses this to tell the library why,
// for example EAGAIN when there are no bytes yet.
void gnutls_transport_set_errno(gnutls_session_t session, int err)
{
    if (auto const* gnutls = loaded_gnutls())
        gnutls->transport_set_errno(session, err);
}

void gnutls_transport_set_ptr(gnutls_session_t session, gnutls_transport_ptr_t ptr)
{
    if (auto const* gnutls = loaded_gnutls())
        gnutls->transport_set_ptr(session, ptr);
}

void gnutls_transport_set_pull_function(gnutls_session_t session, gnutls_pull_func pull_func)
{
    if (auto const* gnutls = loaded_gnutls())
        gnutls->transport_set_pull_function(session, pull_func);
}

// Goes with a custom pull function: the library's default waits on a socket descriptor, which a
// transport made of callbacks does not have.
void gnutls_transport_set_pull_timeout_function(gnutls_session_t session, gnutls_pull_timeout_func func)
{
    if (auto const* gnutls = loaded_gnutls())
        gnutls->transport_set_pull_timeout_function(session, func);
}

void gnutls_transport_set_push_function(gnutls_session_t session, gnutls_push_func push_func)
{
    if (auto const* gnutls = loaded_gnutls())
        gnutls->transport_set_push_function(session, push_func);
}

} // extern "C"
