// The program's entry: builds the application context on a thread with a large stack,
// then runs the application on the main thread with the chosen backend.

#include "app/fatal.h"
#include "app/generated_context.h"
#include "app/process_arguments.h"
#include "app/startup.h"
#include "base/process.h"
#include "shell/app.h"
#include "shell/headless/harness_output.h"
#include "shell/headless/headless_backend.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <pthread.h>
#include <string>
#include <unistd.h>
#include <vector>

#if ZEPHRIN_HAVE_GTK
#include "shell/gtk/gtk_backend.h"
#endif

namespace {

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
    std::optional<zephrin::shell::Context> context;
    std::string failure;
};

void* build_context(void* raw)
{
    auto* thread = static_cast<ContextThread*>(raw);
    try {
        // A seam for the tests of the failure path: the builder cannot fail otherwise.
        if (auto fail = zephrin::process::environment_variable("ZEPHRIN_FAIL_CONTEXT_BUILD"); fail && !fail->empty())
            throw std::runtime_error("forced failure of the context builder");
        auto built = zephrin::app::build_generated_context();
        if (!built)
            thread->failure = std::move(built.error().message);
        else
            thread->context = std::move(*built);
    } catch (std::exception const& exception) {
        thread->failure = exception.what();
    }
    return nullptr;
}

zephrin::shell::Context build_context_on_large_stack()
{
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, CONTEXT_THREAD_STACK);
    ContextThread result;
    pthread_t thread;
    if (int error = pthread_create(&thread, &attributes, build_context, &result); error != 0)
        zephrin::app::fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(error));
    pthread_attr_destroy(&attributes);
    pthread_setname_np(thread, "context-builder");
    pthread_join(thread, nullptr);
    if (!result.context)
        zephrin::app::fatal("the generated application context failed during its creation: " + result.failure);
    return std::move(*result.context);
}

} // namespace

int main(int argc, char** argv)
{
    // Before any library opens a descriptor that could take number 3.
    int const harness_output = zephrin::shell::choose_harness_output();
    // The environment as this process found it: the start-up changes the proxy and
    // certificate variables, and a restart must begin from what the first start saw.
    std::vector<std::string> const original_environment = environment_copy();
    Options options = parse_options(argc, argv);
    zephrin::app::set_process_arguments(options.program_arguments);

    zephrin::shell::Context context = build_context_on_large_stack();

    std::unique_ptr<zephrin::shell::Backend> backend;
    if (options.headless) {
        backend = std::make_unique<zephrin::shell::HeadlessBackend>(
            zephrin::shell::HeadlessBackend::Options { .tray_available = options.tray });
    } else {
#if ZEPHRIN_HAVE_GTK
        backend = zephrin::shell::make_gtk_backend(argc, argv);
#else
        std::fprintf(stderr, "this build has no desktop backend; start it with --headless\n");
        return 2;
#endif
    }

    int code = zephrin::app::run_app(std::move(context), options.edition, std::move(backend));
    // Nothing the program started may outlive it or run on into a restarted copy.
    zephrin::process::kill_all_child_trees();
    std::fflush(stdout);
    std::fflush(stderr);
    if (code == zephrin::shell::RESTART_EXIT_CODE) {
        // A restart runs the same program again in this process, with the same command
        // line; descriptors opened with close-on-exec (the single-instance socket among
        // them) do not survive into it.
        // The harness's output stream is kept from children, but the restarted program
        // goes on writing to it.
        if (harness_output == 3)
            ::fcntl(3, F_SETFD, 0);
        std::vector<char*> environment;
        for (auto const& entry : original_environment)
            environment.push_back(const_cast<char*>(entry.c_str()));
        environment.push_back(nullptr);
        ::execve("/proc/self/exe", argv, environment.data());
        std::fprintf(stderr, "cannot restart the program: %s\n", std::strerror(errno));
        std::fflush(stderr);
        std::_Exit(1);
    }
    // Worker threads may still sit in blocking calls; the process ends here whatever they do.
    std::_Exit(code);
}
