// libcurl's functions as the HTTP client calls them, each opening the library on the
// first call instead of the program linking it. The library and those it brings with it
// (librtmp with GnuTLS, libssh2, OpenLDAP with SASL: Debian's build of libcurl links
// them all) were otherwise mapped and relocated before main on every start, though
// nothing asks for a transfer until the program is up.
//
// Only the functions this tree calls are here; the linker names any other the first
// time a file calls it. While the library cannot be opened every call fails as libcurl
// itself fails one it cannot serve (a null handle, CURLE_FAILED_INIT), the loader's
// reason is kept for the client's errors (curl_library_failure), and the next call
// tries again: a process that ran out of descriptors gets its HTTP client back once
// some are free.

#include "base/process/shared_library.h"

#include "base/http/http_exchange.h"
#include <cstdarg>
#include <curl/curl.h>

namespace zephrin {

namespace {

    // The 4 numbers the library's binary interface, which the function types and option numbers
    // used below have to match.
    constexpr char const* CURL_LIBRARY = "libcurl.so.4";

    // The types come from <curl/curl.h> through decltype, which does not count as a use of the
    // function, so the table itself gives the linker nothing to resolve. The setopt and getinfo
    // pointers stay variadic: the compiler cannot check what is passed after the option, so the
    // wrappers must pass exactly the type libcurl will read.
    struct CurlFunctions {
        decltype(&curl_global_init) global_init;
        decltype(&curl_free) free;
        decltype(&curl_easy_init) easy_init;
        decltype(&curl_easy_cleanup) easy_cleanup;
        decltype(&curl_easy_setopt) easy_setopt;
        decltype(&curl_easy_getinfo) easy_getinfo;
        decltype(&curl_easy_pause) easy_pause;
        decltype(&curl_easy_strerror) easy_strerror;
        decltype(&curl_multi_init) multi_init;
        decltype(&curl_multi_cleanup) multi_cleanup;
        decltype(&curl_multi_setopt) multi_setopt;
        decltype(&curl_multi_add_handle) multi_add_handle;
        decltype(&curl_multi_remove_handle) multi_remove_handle;
        decltype(&curl_multi_perform) multi_perform;
        decltype(&curl_multi_poll) multi_poll;
        decltype(&curl_multi_wakeup) multi_wakeup;
        decltype(&curl_multi_socket_action) multi_socket_action;
        decltype(&curl_multi_info_read) multi_info_read;
        decltype(&curl_multi_strerror) multi_strerror;
        decltype(&curl_share_init) share_init;
        decltype(&curl_share_cleanup) share_cleanup;
        decltype(&curl_share_setopt) share_setopt;
        decltype(&curl_slist_append) slist_append;
        decltype(&curl_slist_free_all) slist_free_all;
        decltype(&curl_mime_init) mime_init;
        decltype(&curl_mime_free) mime_free;
        decltype(&curl_mime_addpart) mime_addpart;
        decltype(&curl_mime_name) mime_name;
        decltype(&curl_mime_filename) mime_filename;
        decltype(&curl_mime_type) mime_type;
        decltype(&curl_mime_data) mime_data;
        decltype(&curl_mime_data_cb) mime_data_cb;
        decltype(&curl_mime_headers) mime_headers;
        decltype(&curl_url) url;
        decltype(&curl_url_cleanup) url_cleanup;
        decltype(&curl_url_get) url_get;
        decltype(&curl_url_set) url_set;
    };

    // All or nothing, as TRY leaves at the first error: a libcurl too old to have one of these
    // functions counts as one that cannot be opened. Each function added to the table therefore
    // raises the oldest libcurl the client works with.
    ErrorOr<CurlFunctions> open_curl()
    {
        // This local ends with the function while the pointers taken from it live on in the table,
        // so SharedLibrary must keep the library mapped.
        auto library = TRY(SharedLibrary::open(CURL_LIBRARY));
        // The header's declaration gives each function's type, so a mismatch fails to build.
#define ZEPHRIN_CURL_FUNCTION(name) TRY(library.function<decltype(curl_##name)>("curl_" #name))
        // Designated initializers have to follow the order of the fields in CurlFunctions. For
        // easy_init the macro looks up "curl_easy_init" and gives the pointer the type of the
        // declared curl_easy_init.
        return CurlFunctions {
            .global_init = ZEPHRIN_CURL_FUNCTION(global_init),
            .free = ZEPHRIN_CURL_FUNCTION(free),
            .easy_init = ZEPHRIN_CURL_FUNCTION(easy_init),
            .easy_cleanup = ZEPHRIN_CURL_FUNCTION(easy_cleanup),
            .easy_setopt = ZEPHRIN_CURL_FUNCTION(easy_setopt),
            .easy_getinfo = ZEPHRIN_CURL_FUNCTION(easy_getinfo),
            .easy_pause = ZEPHRIN_CURL_FUNCTION(easy_pause),
            .easy_strerror = ZEPHRIN_CURL_FUNCTION(easy_strerror),
            .multi_init = ZEPHRIN_CURL_FUNCTION(multi_init),
            .multi_cleanup = ZEPHRIN_CURL_FUNCTION(multi_cleanup),
            .multi_setopt = ZEPHRIN_CURL_FUNCTION(multi_setopt),
            .multi_add_handle = ZEPHRIN_CURL_FUNCTION(multi_add_handle),
            .multi_remove_handle = ZEPHRIN_CURL_FUNCTION(multi_remove_handle),
            .multi_perform = ZEPHRIN_CURL_FUNCTION(multi_perform),
            .multi_poll = ZEPHRIN_CURL_FUNCTION(multi_poll),
            .multi_wakeup = ZEPHRIN_CURL_FUNCTION(multi_wakeup),
            .multi_socket_action = ZEPHRIN_CURL_FUNCTION(multi_socket_action),
            .multi_info_read = ZEPHRIN_CURL_FUNCTION(multi_info_read),
            .multi_strerror = ZEPHRIN_CURL_FUNCTION(multi_strerror),
            .share_init = ZEPHRIN_CURL_FUNCTION(share_init),
            .share_cleanup = ZEPHRIN_CURL_FUNCTION(share_cleanup),
            .share_setopt = ZEPHRIN_CURL_FUNCTION(share_setopt),
            .slist_append = ZEPHRIN_CURL_FUNCTION(slist_append),
            .slist_free_all = ZEPHRIN_CURL_FUNCTION(slist_free_all),
            .mime_init = ZEPHRIN_CURL_FUNCTION(mime_init),
            .mime_free = ZEPHRIN_CURL_FUNCTION(mime_free),
            .mime_addpart = ZEPHRIN_CURL_FUNCTION(mime_addpart),
            .mime_name = ZEPHRIN_CURL_FUNCTION(mime_name),
            .mime_filename = ZEPHRIN_CURL_FUNCTION(mime_filename),
            .mime_type = ZEPHRIN_CURL_FUNCTION(mime_type),
            .mime_data = ZEPHRIN_CURL_FUNCTION(mime_data),
            .mime_data_cb = ZEPHRIN_CURL_FUNCTION(mime_data_cb),
            .mime_headers = ZEPHRIN_CURL_FUNCTION(mime_headers),
            .url = ZEPHRIN_CURL_FUNCTION(url),
            .url_cleanup = ZEPHRIN_CURL_FUNCTION(url_cleanup),
            .url_get = ZEPHRIN_CURL_FUNCTION(url_get),
            .url_set = ZEPHRIN_CURL_FUNCTION(url_set),
        };
#undef ZEPHRIN_CURL_FUNCTION
    }

    // Null while the library cannot be opened, so each wrapper tests the result before it reads a
    // pointer from the table. The opener given here is also the one curl_library_failure() names
    // to find the reason kept.
    CurlFunctions const* loaded_curl() { return opened_when_needed<open_curl>("the HTTP client is unavailable"); }

    // The value after a variadic option, read as the type its number's range stands for
    // (curl's own rule: CURLOPTTYPE_*), and passed on as that type.
    template<typename Option, typename Call> auto forward_option(Option option, va_list arguments, Call call)
    {
        // The tests go up through the ranges, so each relies on those before it having returned.
        // CURLOPT_TIMEOUT_MS, number 155, is below 10000 and is read as a long.
        if (option < CURLOPTTYPE_OBJECTPOINT)
            return call(va_arg(arguments, long));
        // Covers two ranges that both hold pointers: CURLOPT_URL is 10002 and
        // CURLOPT_WRITEFUNCTION 20011, both below 30000. A function pointer fits a void* on the
        // platforms that have this kind of shared library.
        if (option < CURLOPTTYPE_OFF_T)
            return call(va_arg(arguments, void*)); // objects, texts, lists and functions
        // CURLOPT_INFILESIZE_LARGE is 30115, so it is read with curl's 64-bit type; as a long it
        // would lose its upper half where long has 32 bits.
        if (option < CURLOPTTYPE_BLOB)
            return call(va_arg(arguments, curl_off_t));
        // What remains, from 40000 up, are blobs, passed as a pointer to a curl_blob.
        return call(va_arg(arguments, void*));
    }

} // namespace

namespace http::detail {

    std::string curl_library_failure()
    {
        // Without this attempt a call made before any other use of curl would find no reason, even
        // where the library cannot be opened.
        loaded_curl();
        auto failure = library_failure<open_curl>();
        return failure ? failure->message : std::string();
    }

} // namespace http::detail

} // namespace zephrin

using zephrin::loaded_curl;

extern "C" {

CURLcode curl_global_init(long flags)
{
    auto const* curl = loaded_curl();
    return curl ? curl->global_init(flags) : CURLE_FAILED_INIT;
}

// Memory libcurl allocated, such as the text from curl_url_get(), has to go back through the
// library that made it rather than to the program's own free().
void curl_free(void* pointer)
{
    if (auto const* curl = loaded_curl())
        curl->free(pointer);
}

CURL* curl_easy_init()
{
    auto const* curl = loaded_curl();
    return curl ? curl->easy_init() : nullptr;
}

// The library is asked for whatever the handle is, so even cleaning up a null handle makes an
// attempt to open it.
void curl_easy_cleanup(CURL* handle)
{
    if (auto const* curl = loaded_curl())
        curl->easy_cleanup(handle);
}

// A C variadic function cannot hand its "..." to another one, so the value is taken out with its
// real type and passed on anew. Callers must pass that exact type: a plain int for a long option
// would be read as a long, with undefined upper bits where long is wider.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...)
{
    auto const* curl = loaded_curl();
    // Leaves before va_start, so this path owes no va_end.
    if (!curl)
        return CURLE_FAILED_INIT;
    va_list arguments;
    va_start(arguments, option);
    // The lambda is called with a long, a pointer or a curl_off_t, and each becomes a call of its
    // own with an argument of that type. Once forward_option has read from `arguments`, the only
    // thing left to do with it here is va_end.
    CURLcode result = zephrin::forward_option(
        option, arguments, [&](auto value) { return curl->easy_setopt(handle, option, value); });
    va_end(arguments);
    return result;
}

// When the library cannot be opened the caller's variable is not written, so it needs a value of
// its own or a test of the result.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...)
{
    auto const* curl = loaded_curl();
    if (!curl)
        return CURLE_FAILED_INIT;
    // Every query writes through one pointer.
    va_list arguments;
    va_start(arguments, info);
    CURLcode result = curl->easy_getinfo(handle, info, va_arg(arguments, void*));
    va_end(arguments);
    return result;
}

// Resuming can run the write callback before this returns, with data libcurl held back, so the
// caller must be ready to receive it during the call.
CURLcode curl_easy_pause(CURL* handle, int bitmask)
{
    auto const* curl = loaded_curl();
    return curl ? curl->easy_pause(handle, bitmask) : CURLE_FAILED_INIT;
}

// The texts are constants, here and in the library, and are not to be freed.
char const* curl_easy_strerror(CURLcode code)
{
    auto const* curl = loaded_curl();
    return curl ? curl->easy_strerror(code) : "the HTTP library could not be loaded";
}

CURLM* curl_multi_init()
{
    auto const* curl = loaded_curl();
    return curl ? curl->multi_init() : nullptr;
}

// The multi functions have no code for a missing library; CURLM_BAD_HANDLE fits, since
// curl_multi_init() gives a null handle in that case.
CURLMcode curl_multi_cleanup(CURLM* multi)
{
    auto const* curl = loaded_curl();
    return curl ? curl->multi_cleanup(multi) : CURLM_BAD_HANDLE;
}

// The multi options use the same number ranges as the easy ones, so forward_option serves both:
// CURLMOPT_MAXCONNECTS is 6 and read as a long, CURLMOPT_SOCKETFUNCTION is 20001 and read as a
// pointer.
CURLMcode curl_multi_setopt(CURLM* multi, CURLMoption option, ...)
{
    auto const* curl = loaded_curl();
    if (!curl)
        return CURLM_BAD_HANDLE;
    va_list arguments;
    va_start(arguments, option);
    CURLMcode result = zephrin::forward_option(
        option, arguments, [&](auto value) { return curl->multi_setopt(multi, option, value); });
    va_end(arguments);
    return result;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* handle)
{
    auto const* curl = loaded_curl();
    return curl ? curl->multi_add_handle(multi, handle) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* handle)
{
    auto const* curl = loaded_curl();
    return curl ? curl->multi_remove_handle(multi, handle) : CURLM_BAD_HANDLE;
}

// `running` is written only by the library, so after CURLM_BAD_HANDLE it still holds what the
// caller put there.
CURLMcode curl_multi_perform(CURLM* multi, int* running)
{
    auto const* curl = loaded_curl();
    return curl ? curl->multi_perform(multi, running) : CURLM_BAD_HANDLE;
}

// Without the library this returns at once instead of waiting up to timeout_ms, so a loop that
// ignores the result would spin.
CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd extra[], unsigned extra_count, int timeout_ms, int* ready)
{
    auto const* curl = loaded_curl();
    return curl ? curl->multi_poll(multi, extra, extra_count, timeout_ms, ready) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_wakeup(CURLM* multi)
{
    auto const* curl = loaded_curl();
    return curl ? curl->multi_wakeup(multi) : CURLM_BAD_HANDLE;
}

// The socket, timer and transfer callbacks can run inside this call. CURL_SOCKET_TIMEOUT in place
// of a socket tells libcurl that its timer has run out.
CURLMcode curl_multi_socket_action(CURLM* multi, curl_socket_t socket, int events, int* running)
{
    auto const* curl = loaded_curl();
    return curl ? curl->multi_socket_action(multi, socket, events, running) : CURLM_BAD_HANDLE;
}

// Null also means that no message is left, so a loop that drains messages simply ends when the
// library cannot be opened; `left` is then not written. A message does not outlive the removal of
// its handle from the multi handle.
CURLMsg* curl_multi_info_read(CURLM* multi, int* left)
{
    auto const* curl = loaded_curl();
    return curl ? curl->multi_info_read(multi, left) : nullptr;
}

char const* curl_multi_strerror(CURLMcode code)
{
    auto const* curl = loaded_curl();
    return curl ? curl->multi_strerror(code) : "the HTTP library could not be loaded";
}

CURLSH* curl_share_init()
{
    auto const* curl = loaded_curl();
    return curl ? curl->share_init() : nullptr;
}

CURLSHcode curl_share_cleanup(CURLSH* share)
{
    auto const* curl = loaded_curl();
    return curl ? curl->share_cleanup(share) : CURLSHE_INVALID;
}

// forward_option would misread these options: CURLSHOPT_LOCKFUNC is 3, which it would take for a
// long although the value is a function pointer.
CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...)
{
    auto const* curl = loaded_curl();
    if (!curl)
        return CURLSHE_INVALID;
    va_list arguments;
    va_start(arguments, option);
    CURLSHcode result;
    // The share's options are numbered without curl's type ranges: what is shared is an
    // int (curl_lock_data), the rest are pointers (functions and the callbacks' data).
    if (option == CURLSHOPT_SHARE || option == CURLSHOPT_UNSHARE)
        result = curl->share_setopt(share, option, va_arg(arguments, int));
    else
        result = curl->share_setopt(share, option, va_arg(arguments, void*));
    va_end(arguments);
    return result;
}

// Null means failure and leaves `list` as it was, still the caller's to free. Assigning the result
// straight over the only pointer to the list would lose it.
curl_slist* curl_slist_append(curl_slist* list, char const* text)
{
    auto const* curl = loaded_curl();
    return curl ? curl->slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list)
{
    if (auto const* curl = loaded_curl())
        curl->slist_free_all(list);
}

// The handle given here is the one the body is meant to be sent with; the caller frees the result
// with curl_mime_free().
curl_mime* curl_mime_init(CURL* handle)
{
    auto const* curl = loaded_curl();
    return curl ? curl->mime_init(handle) : nullptr;
}

void curl_mime_free(curl_mime* mime)
{
    if (auto const* curl = loaded_curl())
        curl->mime_free(mime);
}

curl_mimepart* curl_mime_addpart(curl_mime* mime)
{
    auto const* curl = loaded_curl();
    return curl ? curl->mime_addpart(mime) : nullptr;
}

CURLcode curl_mime_name(curl_mimepart* part, char const* name)
{
    auto const* curl = loaded_curl();
    return curl ? curl->mime_name(part, name) : CURLE_FAILED_INIT;
}

CURLcode curl_mime_filename(curl_mimepart* part, char const* name)
{
    auto const* curl = loaded_curl();
    return curl ? curl->mime_filename(part, name) : CURLE_FAILED_INIT;
}

CURLcode curl_mime_type(curl_mimepart* part, char const* type)
{
    auto const* curl = loaded_curl();
    return curl ? curl->mime_type(part, type) : CURLE_FAILED_INIT;
}

// libcurl copies the bytes, so `data` may go once this returns. A size of CURL_ZERO_TERMINATED
// makes it measure the text itself.
CURLcode curl_mime_data(curl_mimepart* part, char const* data, size_t size)
{
    auto const* curl = loaded_curl();
    return curl ? curl->mime_data(part, data, size) : CURLE_FAILED_INIT;
}

// Here libcurl keeps `data` and the callbacks rather than a copy of the content, so what they use
// must live until the part is freed, when free_data runs. If the library cannot be opened
// free_data is not called, and `data` stays the caller's.
CURLcode curl_mime_data_cb(curl_mimepart* part, curl_off_t size, curl_read_callback read, curl_seek_callback seek,
    curl_free_callback free_data, void* data)
{
    auto const* curl = loaded_curl();
    return curl ? curl->mime_data_cb(part, size, read, seek, free_data, data) : CURLE_FAILED_INIT;
}

// With a non-zero take_ownership the list is freed with the part and the caller must not free it.
// On CURLE_FAILED_INIT nothing has taken it, so it is still the caller's.
CURLcode curl_mime_headers(curl_mimepart* part, curl_slist* headers, int take_ownership)
{
    auto const* curl = loaded_curl();
    return curl ? curl->mime_headers(part, headers, take_ownership) : CURLE_FAILED_INIT;
}

CURLU* curl_url()
{
    auto const* curl = loaded_curl();
    return curl ? curl->url() : nullptr;
}

void curl_url_cleanup(CURLU* url)
{
    if (auto const* curl = loaded_curl())
        curl->url_cleanup(url);
}

// The URL functions have no code for a missing library either, so it shows up as
// CURLUE_OUT_OF_MEMORY. `part` is written only by the library, and a text it returns is released
// with curl_free().
CURLUcode curl_url_get(CURLU* url, CURLUPart what, char** part, unsigned flags)
{
    auto const* curl = loaded_curl();
    return curl ? curl->url_get(url, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

// libcurl copies the text, so `part` need not outlive the call; a null `part` clears that piece of
// the address.
CURLUcode curl_url_set(CURLU* url, CURLUPart what, char const* part, unsigned flags)
{
    auto const* curl = loaded_curl();
    return curl ? curl->url_set(url, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

} // extern "C"
