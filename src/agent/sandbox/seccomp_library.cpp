// The four functions of libseccomp the command sandbox calls to build its socket
// filter, opening the library on the first command instead of the program linking it.
// In the window WebKit has brought it into the process before main, so opening it only
// finds it; linked by the program itself, it stood ahead of WebKit's dependencies in the
// loader's order, and every look-up of theirs at start checked it too.

#include "base/process/shared_library.h"

#include <seccomp.h>

namespace zephrin {

namespace {

    constexpr char const* SECCOMP_LIBRARY = "libseccomp.so.2";

    struct SeccompFunctions {
        decltype(&seccomp_init) init;
        decltype(&seccomp_rule_add_array) rule_add_array;
        decltype(&seccomp_export_bpf) export_bpf;
        decltype(&seccomp_release) release;
    };

    ErrorOr<SeccompFunctions> open_seccomp()
    {
        auto library = TRY(SharedLibrary::open(SECCOMP_LIBRARY));
        return SeccompFunctions {
            .init = TRY(library.function<decltype(seccomp_init)>("seccomp_init")),
            .rule_add_array = TRY(library.function<decltype(seccomp_rule_add_array)>("seccomp_rule_add_array")),
            .export_bpf = TRY(library.function<decltype(seccomp_export_bpf)>("seccomp_export_bpf")),
            .release = TRY(library.function<decltype(seccomp_release)>("seccomp_release")),
        };
    }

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
    return seccomp ? seccomp->init(def_action) : nullptr;
}

// The rest are only reached with a context the library made, so the library is open.
ZEPHRIN_FORWARDER int seccomp_rule_add_array(
    scmp_filter_ctx ctx, uint32_t action, int syscall, unsigned int arg_cnt, scmp_arg_cmp const* arg_array)
{
    return zephrin::loaded_seccomp()->rule_add_array(ctx, action, syscall, arg_cnt, arg_array);
}

ZEPHRIN_FORWARDER int seccomp_export_bpf(scmp_filter_ctx const ctx, int fd)
{
    return zephrin::loaded_seccomp()->export_bpf(ctx, fd);
}

ZEPHRIN_FORWARDER void seccomp_release(scmp_filter_ctx ctx)
{
    if (ctx)
        zephrin::loaded_seccomp()->release(ctx);
}

#undef ZEPHRIN_FORWARDER

} // extern "C"
