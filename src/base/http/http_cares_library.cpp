// c-ares's functions as the HTTP client's name look-ups call them, each opening the
// library on the first call instead of the program linking it, as libcurl is opened
// (http_curl_library.cpp): nothing looks a name up before the program is up.
//
// Only the functions this tree calls are here. While the library cannot be opened every
// call fails as c-ares fails one it cannot serve (ARES_ENOTINITIALIZED, or the callback
// called with it), the loader's reason is kept for the look-up's error
// (cares_library_failure), and the next call tries again.

#include "base/process/shared_library.h"

#include "base/http/http_resolver.h"
#include <ares.h>

namespace zephrin {

namespace {

    // The number belongs to the name, so that only a library with this binary interface is opened,
    // the one the table of types below is meant for.
    constexpr char const* CARES_LIBRARY = "libcares.so.2";

    // One pointer for each function called through this file. decltype only reads a declaration,
    // so naming a function here takes no address and asks nothing of the linker. A new function
    // needs a field here, its initializer in open_cares() and a forwarding definition under extern
    // "C".
    struct CaresFunctions {
        decltype(&ares_library_init) library_init;
        decltype(&ares_init_options) init_options;
        decltype(&ares_destroy) destroy;
        decltype(&ares_cancel) cancel;
        decltype(&ares_getaddrinfo) getaddrinfo;
        decltype(&ares_freeaddrinfo) freeaddrinfo;
        decltype(&ares_process_fd) process_fd;
        decltype(&ares_timeout) timeout;
        decltype(&ares_set_servers_ports_csv) set_servers_ports_csv;
        decltype(&ares_get_servers_ports) get_servers_ports;
        decltype(&ares_set_servers_ports) set_servers_ports;
        decltype(&ares_free_data) free_data;
        decltype(&ares_set_socket_functions) set_socket_functions;
        decltype(&ares_strerror) strerror;
        decltype(&ares_gethostbyname_file) gethostbyname_file;
        decltype(&ares_free_hostent) free_hostent;
    };

    // Fills the whole table or none of it: TRY returns the first error, so a single function the
    // installed library lacks makes every look-up fail, with that function's error as the reason.
    ErrorOr<CaresFunctions> open_cares()
    {
        // The pointers are used after this local has gone out of scope, so they count on
        // SharedLibrary leaving the library mapped.
        auto library = TRY(SharedLibrary::open(CARES_LIBRARY));
// For example, destroy becomes a request for "ares_destroy" with the type of the declared
// ares_destroy, so the name looked up and the type it is called with cannot differ.
#define ZEPHRIN_ARES_FUNCTION(name) TRY(library.function<decltype(ares_##name)>("ares_" #name))
        return CaresFunctions {
            .library_init = ZEPHRIN_ARES_FUNCTION(library_init),
            .init_options = ZEPHRIN_ARES_FUNCTION(init_options),
            .destroy = ZEPHRIN_ARES_FUNCTION(destroy),
            .cancel = ZEPHRIN_ARES_FUNCTION(cancel),
            .getaddrinfo = ZEPHRIN_ARES_FUNCTION(getaddrinfo),
            .freeaddrinfo = ZEPHRIN_ARES_FUNCTION(freeaddrinfo),
            .process_fd = ZEPHRIN_ARES_FUNCTION(process_fd),
            .timeout = ZEPHRIN_ARES_FUNCTION(timeout),
            .set_servers_ports_csv = ZEPHRIN_ARES_FUNCTION(set_servers_ports_csv),
            .get_servers_ports = ZEPHRIN_ARES_FUNCTION(get_servers_ports),
            .set_servers_ports = ZEPHRIN_ARES_FUNCTION(set_servers_ports),
            .free_data = ZEPHRIN_ARES_FUNCTION(free_data),
            .set_socket_functions = ZEPHRIN_ARES_FUNCTION(set_socket_functions),
            .strerror = ZEPHRIN_ARES_FUNCTION(strerror),
            .gethostbyname_file = ZEPHRIN_ARES_FUNCTION(gethostbyname_file),
            .free_hostent = ZEPHRIN_ARES_FUNCTION(free_hostent),
        };
#undef ZEPHRIN_ARES_FUNCTION
    }

    CaresFunctions const* loaded_cares() { return opened_when_needed<open_cares>("name look-ups are unavailable"); }

} // namespace

namespace http::detail {

    std::string cares_library_failure()
    {
        // Makes an attempt first, so that a caller asking before any other call still gets the
        // outcome of a real one.
        loaded_cares();
        auto failure = library_failure<open_cares>();
        return failure ? failure->message : std::string();
    }

} // namespace http::detail

} // namespace zephrin

using zephrin::loaded_cares;

extern "C" {

int ares_library_init(int flags)
{
    auto const* ares = loaded_cares();
    return ares ? ares->library_init(flags) : ARES_ENOTINITIALIZED;
}

// When the library cannot be opened the channel is not written, so the result must be tested
// before the channel is used or destroyed.
int ares_init_options(ares_channel* channel, struct ares_options* options, int mask)
{
    auto const* ares = loaded_cares();
    return ares ? ares->init_options(channel, options, mask) : ARES_ENOTINITIALIZED;
}

void ares_destroy(ares_channel channel)
{
    if (auto const* ares = loaded_cares())
        ares->destroy(channel);
}

void ares_cancel(ares_channel channel)
{
    if (auto const* ares = loaded_cares())
        ares->cancel(channel);
}

// Without the library the callback runs before this returns, with a count of zero time-outs and a
// null result. The caller's state must therefore be ready before the call, and the callback must
// not free a result it did not get.
void ares_getaddrinfo(ares_channel channel, char const* name, char const* service,
    struct ares_addrinfo_hints const* hints, ares_addrinfo_callback callback, void* argument)
{
    auto const* ares = loaded_cares();
    if (!ares)
        return callback(argument, ARES_ENOTINITIALIZED, 0, nullptr);
    ares->getaddrinfo(channel, name, service, hints, callback, argument);
}

void ares_freeaddrinfo(struct ares_addrinfo* info)
{
    if (auto const* ares = loaded_cares())
        ares->freeaddrinfo(info);
}

// ARES_SOCKET_BAD in place of a descriptor means none is ready; with both set so, c-ares only
// handles the queries whose time is up.
void ares_process_fd(ares_channel channel, ares_socket_t read_fd, ares_socket_t write_fd)
{
    if (auto const* ares = loaded_cares())
        ares->process_fd(channel, read_fd, write_fd);
}

// Without the library the caller's own bound comes back, as when no query has an earlier deadline.
// `result` is then left unwritten, and a null `most` is returned as null.
struct timeval* ares_timeout(ares_channel channel, struct timeval* most, struct timeval* result)
{
    auto const* ares = loaded_cares();
    return ares ? ares->timeout(channel, most, result) : most;
}

int ares_set_servers_ports_csv(ares_channel channel, char const* servers)
{
    auto const* ares = loaded_cares();
    return ares ? ares->set_servers_ports_csv(channel, servers) : ARES_ENOTINITIALIZED;
}

// The list is written only on success; it is then the caller's to release with ares_free_data().
int ares_get_servers_ports(ares_channel channel, struct ares_addr_port_node** servers)
{
    auto const* ares = loaded_cares();
    return ares ? ares->get_servers_ports(channel, servers) : ARES_ENOTINITIALIZED;
}

int ares_set_servers_ports(ares_channel channel, struct ares_addr_port_node* servers)
{
    auto const* ares = loaded_cares();
    return ares ? ares->set_servers_ports(channel, servers) : ARES_ENOTINITIALIZED;
}

void ares_free_data(void* data)
{
    if (auto const* ares = loaded_cares())
        ares->free_data(data);
}

void ares_set_socket_functions(ares_channel channel, struct ares_socket_functions const* functions, void* data)
{
    if (auto const* ares = loaded_cares())
        ares->set_socket_functions(channel, functions, data);
}

// Reads the hosts file within the call instead of through a callback. The entry is written only on
// success and is released with ares_free_hostent().
int ares_gethostbyname_file(ares_channel channel, char const* name, int family, struct hostent** host)
{
    auto const* ares = loaded_cares();
    return ares ? ares->gethostbyname_file(channel, name, family, host) : ARES_ENOTINITIALIZED;
}

void ares_free_hostent(struct hostent* host)
{
    if (auto const* ares = loaded_cares())
        ares->free_hostent(host);
}

// Without the library the text is the same for every code, so a caller always gets words it can
// print.
char const* ares_strerror(int code)
{
    auto const* ares = loaded_cares();
    return ares ? ares->strerror(code) : "the name look-up library could not be loaded";
}

} // extern "C"
