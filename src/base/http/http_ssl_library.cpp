// The one function of OpenSSL's TLS library the HTTP client calls itself, opening the
// library on the first call instead of the program linking it. The TLS library is
// libcurl's: only a transfer over TLS needs it, and libcurl, opened on its own first
// call, brings it in. Linked, it was mapped and relocated before main on every start
// (some 670 symbol look-ups, and every look-up of another library's name passed it).
//
// The call comes from libcurl's own TLS set-up (the SSL_CTX callback), so the library
// is always in the process by then and opening it again only finds it.

#include "base/process/shared_library.h"

#include <openssl/ssl.h>

namespace zephrin {

namespace {

    constexpr char const* SSL_LIBRARY = "libssl.so.3";

    struct SslFunctions {
        decltype(&SSL_CTX_get_cert_store) ctx_get_cert_store;
    };

    ErrorOr<SslFunctions> open_ssl()
    {
        auto library = TRY(SharedLibrary::open(SSL_LIBRARY));
        return SslFunctions {
            .ctx_get_cert_store = TRY(library.function<decltype(SSL_CTX_get_cert_store)>("SSL_CTX_get_cert_store")),
        };
    }

    SslFunctions const* loaded_ssl() { return opened_when_needed<open_ssl>("the TLS library is unavailable"); }

} // namespace

} // namespace zephrin

extern "C" {

X509_STORE* SSL_CTX_get_cert_store(SSL_CTX const* context)
{
    auto const* ssl = zephrin::loaded_ssl();
    return ssl ? ssl->ctx_get_cert_store(context) : nullptr;
}

} // extern "C"
