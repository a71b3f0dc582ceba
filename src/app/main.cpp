// The program's entry: builds the application context on a thread with a large stack
// while the main thread opens the display, then runs the application on the main thread
// with the chosen backend.

#include "app/address_space.h"
#include "app/config.h"
#include "app/fatal.h"
#include "app/generated_context.h"
#include "app/process_arguments.h"
#include "app/shutdown.h"
#include "app/startup.h"
#include "base/process/descriptors.h"
#include "base/process/exit_signals.h"
#include "base/process/process.h"
#include "shell/app.h"
#include "shell/headless/harness_output.h"
#include "shell/headless/headless_backend.h"

#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/capability.h>
#include <malloc.h>
#include <optional>
#include <pthread.h>
#include <string>
#include <sys/prctl.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#if ZEPHRIN_HAVE_GTK
#include "shell/gtk/gtk_backend.h"
#endif

namespace {

// Runs before the start of every library the program is linked with: WebKit's start its
// heaps in the loader's hands, where a limited address space ends the process with a
// signal before main.
void check_address_space_first(int argc, char** argv, char**)
{
    zephrin::app::check_address_space_for_startup(argc, argv);
}
[[gnu::section(".preinit_array"), gnu::used]] void (*s_check_address_space)(int, char**, char**)
    = &check_address_space_first;

constexpr size_t CONTEXT_THREAD_STACK = 8 * 1024 * 1024;

struct Options {
    bool headless = false;
    std::string edition { zephrin::app::EDITION };
    bool tray = true;
    std::vector<std::string> program_arguments;
};

Options parse_options(int argc, char** argv)
{
    Options options;
    options.program_arguments.emplace_back(argv[0]);
    for (int i = 1; i < argc; ++i) {
        std::string_view argument = argv[i];
        if (argument == "--headless")
            options.headless = true;
        else if (argument == "--edition" && i + 1 < argc)
            options.edition = argv[++i];
        else if (argument == "--tray")
            options.tray = true;
        else if (argument == "--no-tray")
            options.tray = false;
        else
            options.program_arguments.emplace_back(argument);
    }
    return options;
}

std::vector<std::string> environment_copy()
{
    std::vector<std::string> copy;
    for (char** entry = environ; entry && *entry; ++entry)
        copy.emplace_back(*entry);
    return copy;
}

struct ContextThread {
    // Read before the thread starts: the main thread may change the environment meanwhile.
    bool forced_failure = false;
    zephrin::app::EarlyStartup* early = nullptr;
    std::optional<zephrin::shell::Context> context;
    // Why no context was built, when none was.
    zephrin::Error failure;
    pthread_t thread {};
};

void* build_context(void* raw)
{
    auto* thread = static_cast<ContextThread*>(raw);
    try {
        if (thread->forced_failure)
            throw std::runtime_error("forced failure of the context builder");
        auto built = zephrin::app::build_generated_context();
        if (!built)
            thread->failure = std::move(built).error();
        else
            thread->context = std::move(*built);
        // A failed context ends the program, and nothing of the start-up may have run then.
        if (thread->context)
            zephrin::app::run_early_startup(*thread->early);
    } catch (std::exception const& exception) {
        thread->failure = zephrin::Error::from(exception.what());
    }
    return nullptr;
}

// The context is built on a thread of its own with a large stack; the main thread goes on
// (the desktop opens its display meanwhile) and takes the context with finish_context.
void start_context_build(ContextThread& result)
{
    // A seam for the tests of the failure path: the builder cannot fail otherwise.
    auto fail = zephrin::process::environment_variable("ZEPHRIN_FAIL_CONTEXT_BUILD");
    result.forced_failure = fail && !fail->empty();
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, CONTEXT_THREAD_STACK);
    if (int error = pthread_create(&result.thread, &attributes, build_context, &result); error != 0)
        zephrin::app::fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(error));
    pthread_attr_destroy(&attributes);
    pthread_setname_np(result.thread, "context-builder");
}

// The program's environment and memory hold the user's tokens, and the agent's tools run
// commands as the same user: through /proc/<pid>/environ, /proc/<pid>/mem or a debugger
// they could read all of it. A process that is not dumpable refuses those reads to any
// process without CAP_SYS_PTRACE (the kernel also accepts CAP_SYS_ADMIN and CAP_PERFMON
// for them), and no child may hold those capabilities, not even when the program runs
// as root. The cost: no core dump, and a debugger attaches only with CAP_SYS_PTRACE.
// ZEPHRIN_KEEP_DUMPABLE=1 keeps the process as the system made it.
void keep_memory_from_children()
{
    auto keep = zephrin::process::environment_variable("ZEPHRIN_KEEP_DUMPABLE");
    if (keep && !keep->empty() && *keep != "0")
        return;
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    // Without CAP_SETPCAP (any ordinary user) these fail, and no child of such a user
    // holds the capabilities anyway.
    for (int capability : { CAP_SYS_PTRACE, CAP_SYS_ADMIN, CAP_PERFMON })
        ::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0);
}

// Carries the process's name into a restart; the restarted program takes it out of its
// environment first thing, so nothing it starts sees it.
constexpr std::string_view RESTART_NAME_VARIABLE = "ZEPHRIN_RESTART_NAME";

std::string program_name()
{
    char name[16] = {};
    if (::prctl(PR_GET_NAME, name, 0, 0, 0) != 0)
        return {};
    return name;
}

void keep_program_name_across_restart()
{
    std::string const variable(RESTART_NAME_VARIABLE);
    auto name = zephrin::process::environment_variable(variable.c_str());
    if (!name)
        return;
    if (!name->empty())
        ::prctl(PR_SET_NAME, name->c_str(), 0, 0, 0);
    ::unsetenv(variable.c_str());
}

zephrin::shell::Context finish_context(ContextThread& result)
{
    pthread_join(result.thread, nullptr);
    if (!result.context)
        zephrin::app::fatal("the generated application context failed during its creation: " + result.failure.message);
    return std::move(*result.context);
}

} // namespace

int main(int argc, char** argv)
{
    // First, before anything opens a descriptor of its own.
    zephrin::descriptors::note_inherited();
    zephrin::app::require_descriptors_for_startup(zephrin::descriptors::inherited().size());
    zephrin::ignore_write_signals();
    keep_program_name_across_restart();
    keep_memory_from_children();
    // Before any library opens a descriptor that could take number 3.
    int const harness_output = zephrin::shell::choose_harness_output();
    // Buffers of a megabyte and more (a model's reply, a file a tool writes, a request
    // body) get pages of their own that go back to the system once freed. glibc would
    // raise this threshold after the first such buffer is freed and carve later ones out
    // of its heaps, where freed space stays resident: a turn with a large reply then
    // peaked at about twice the data it ever held at once.
    mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
    // The heaps keep glibc's padding at their top until the window is up (see
    // give_heap_tops_back): without it, the main heap grew a page or two at a time while
    // GTK and WebKit started, some 700 calls to the kernel before the page was ready.
    // The environment as this process found it: the start-up changes the proxy and
    // certificate variables, and a restart must begin from what the first start saw.
    std::vector<std::string> const original_environment = environment_copy();
    Options options = parse_options(argc, argv);
    zephrin::app::set_process_arguments(options.program_arguments);

#if ZEPHRIN_HAVE_GTK
    if (!options.headless)
        zephrin::shell::prepare_gtk_environment();
#endif
    zephrin::app::EarlyStartup early = zephrin::app::begin_early_startup();
    ContextThread context_thread;
    context_thread.early = &early;
    start_context_build(context_thread);
    // The display opens while the context is built: both are on the way to the first
    // window. A failed context still ends the program before a failed display is reported.
    std::unique_ptr<zephrin::shell::Backend> backend;
#if ZEPHRIN_HAVE_GTK
    // GTK takes its own options out of a copy; a restart runs the command line as given.
    int gtk_argc = argc;
    char** gtk_argv = argv;
    bool const display_open = !options.headless && zephrin::shell::open_gtk_display(&gtk_argc, &gtk_argv);
    // The context thread is still reading the trusted certificates, which the window waits
    // for: the backend and its web context are made meanwhile. A display that failed is
    // reported only after the context, below.
    if (display_open)
        backend = zephrin::shell::make_gtk_backend(true, std::string(zephrin::app::IDENTIFIER));
#endif
    zephrin::shell::Context context = finish_context(context_thread);

    if (!backend && options.headless) {
        backend = std::make_unique<zephrin::shell::HeadlessBackend>(
            zephrin::shell::HeadlessBackend::Options { .tray_available = options.tray });
    } else if (!backend) {
#if ZEPHRIN_HAVE_GTK
        backend = zephrin::shell::make_gtk_backend(display_open);
#else
        std::fprintf(stderr, "this build has no desktop backend; start it with --headless\n");
        return 2;
#endif
    }

    int code = 0;
    try {
        code = zephrin::app::run_app(std::move(context), std::move(early), options.edition, std::move(backend));
    } catch (std::system_error const& error) {
        // A thread the start-up needs could not start (a process limit reached).
        zephrin::app::fatal(zephrin::app::refused_startup_text(
            "cannot start a thread of the program", error.code().value(), error.what()));
    } catch (boost::system::system_error const& error) {
        // The runtime's reactor, its wake-up or the signals' pipe had no descriptor.
        zephrin::app::fatal(
            zephrin::app::refused_startup_text("cannot start the program", error.code().value(), error.what()));
    }
    // Nothing the program started may outlive it or run on into a restarted copy.
    zephrin::process::kill_all_child_trees();
    std::fflush(stdout);
    std::fflush(stderr);
    if (code == zephrin::shell::RESTART_EXIT_CODE) {
        // A restart runs the same program again in this process, with the same command
        // line and the descriptors the first start was given: every one of the program's
        // own goes, also those a library made without close-on-exec (libcurl's wake-up
        // pair), which would otherwise pile up with each restart.
        zephrin::descriptors::close_on_exec_all_but_inherited();
        // The harness's output stream is kept from children, but the restarted program
        // goes on writing to it.
        if (harness_output == 3)
            ::fcntl(3, F_SETFD, 0);
        std::vector<char*> environment;
        for (auto const& entry : original_environment)
            environment.push_back(const_cast<char*>(entry.c_str()));
        // The same file runs again even if its path now names another, but under the
        // name the process had, which the kernel would otherwise take from "/proc/self/exe".
        std::string const name_entry = std::string(RESTART_NAME_VARIABLE) + "=" + program_name();
        environment.push_back(const_cast<char*>(name_entry.c_str()));
        environment.push_back(nullptr);
        ::execve("/proc/self/exe", argv, environment.data());
        std::fprintf(stderr, "cannot restart the program: %s\n", std::strerror(errno));
        std::fflush(stderr);
        std::_Exit(1);
    }
    // The parent of a program that the system asked to end learns from the status that
    // it ended for the signal (a shell stops its script after Ctrl-C, a service manager
    // counts it as a clean stop), once the ordered shutdown has run.
    if (int signal = zephrin::app::ending_signal(); signal != 0 && code == zephrin::app::signal_exit_code(signal))
        zephrin::end_by_signal(signal);
    // Worker threads may still sit in blocking calls; the process ends here whatever they do.
    std::_Exit(code);
}
