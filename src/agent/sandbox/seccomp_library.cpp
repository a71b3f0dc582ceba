// The five functions of libseccomp the command sandbox calls to build its socket
// filter, opening the library on the first command instead of the program linking it.
// In the window WebKit has brought it into the process before main, so opening it only
// finds it; linked by the program itself, it stood ahead of WebKit's dependencies in the
// loader's order, and every look-up of theirs at start checked it too.

#include "base/process/shared_library.h"

#include <seccomp.h>

namespace zephrin {

namespace {

    constexpr char const* SECCOMP_LIBRARY = "libseccomp.so.2";

#define SECCOMP_FUNCTIONS(F)                                                                                           \
    F(seccomp_init) F(seccomp_attr_set) F(seccomp_rule_add_array) F(seccomp_export_bpf) F(seccomp_release)
    ZEPHRIN_LIBRARY_FUNCTIONS(SeccompFunctions, SECCOMP_FUNCTIONS);
#undef SECCOMP_FUNCTIONS

    ErrorOr<SeccompFunctions> open_seccomp() { return SeccompFunctions::open(SECCOMP_LIBRARY); }

    SeccompFunctions const* loaded_seccomp()
    {
        return opened_when_needed<open_seccomp>("the command sandbox's socket filter cannot be built");
    }

} // namespace

} // namespace zephrin

extern "C" {

// Hidden, so they stay out of the program's dynamic symbols: WebKit builds its
// sandboxed processes' filters with libseccomp in this process, and exported, its
// calls would bind to these forwarders rather than to the library.
#define ZEPHRIN_FORWARDER __attribute__((visibility("hidden")))

// A null context is the caller's failure already (the filter is then refused whole).
ZEPHRIN_FORWARDER scmp_filter_ctx seccomp_init(uint32_t def_action)
{
    auto const* seccomp = zephrin::loaded_seccomp();
    return seccomp ? seccomp->seccomp_init(def_action) : nullptr;
}

// The rest are only reached with a context the library made, so the library is open.
ZEPHRIN_FORWARDER int seccomp_rule_add_array(
    scmp_filter_ctx ctx, uint32_t action, int syscall, unsigned int arg_cnt, scmp_arg_cmp const* arg_array)
{
    return zephrin::loaded_seccomp()->seccomp_rule_add_array(ctx, action, syscall, arg_cnt, arg_array);
}

ZEPHRIN_FORWARDER int seccomp_attr_set(scmp_filter_ctx ctx, enum scmp_filter_attr attr, uint32_t value)
{
    return zephrin::loaded_seccomp()->seccomp_attr_set(ctx, attr, value);
}

ZEPHRIN_FORWARDER int seccomp_export_bpf(scmp_filter_ctx const ctx, int fd)
{
    return zephrin::loaded_seccomp()->seccomp_export_bpf(ctx, fd);
}

ZEPHRIN_FORWARDER void seccomp_release(scmp_filter_ctx ctx)
{
    if (ctx)
        zephrin::loaded_seccomp()->seccomp_release(ctx);
}

#undef ZEPHRIN_FORWARDER

} // extern "C"
