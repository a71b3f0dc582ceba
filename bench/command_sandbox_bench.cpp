// What the command sandbox adds to the start of a command: the shell tool's whole work for
// one command of a session (its temporary folder made once, then per command the file
// ruleset with the walk around the denied folders, the network ruleset with the loopback
// ports read, the proxy's listener opened and closed; where the kernel gives commands
// namespaces of their own, the session's made once and per command the mount namespace's
// plan, the command's /dev/shm folder and the channel its listeners come back on) and the
// child entering it, against the same command started unconfined. Run it as the user the
// program runs as: root needs no user namespace, and reads more of its home. The command
// is `/bin/sh -c true`, as the tool starts its shell; each round starts one of each in
// turn, so both meet the same load, and times it from before the limits are built to the
// child's end.
//
// ZEPHRIN_BENCH_HOME=developer runs it with a home like a developer's, made for the run
// below $ZEPHRIN_BENCH_HOME_PARENT (or $TMPDIR, or /tmp) and removed after it: 84 folders (43 entries of
// ~/.cache) in ~/.cache, ~/.config,
// ~/.local/share, ~/.ssh, ~/.gnupg, ~/.aws, ~/.npm, ~/.cargo/registry, ~/.gradle, ~/.m2
// and ~/go/pkg, with their files and the usual dot files, 3 s before the first command.
#include "agent/sandbox/command_sandbox.h"
#include "base/async/runtime.h"
#include "base/process/process.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

using namespace zephrin;

namespace {

// The home of ZEPHRIN_BENCH_HOME=developer, made at the first bench and removed at exit.
class DeveloperHome {
public:
    static void use_if_asked()
    {
        static DeveloperHome const home;
        (void)home;
    }

private:
    DeveloperHome()
    {
        char const* asked = std::getenv("ZEPHRIN_BENCH_HOME");
        if (!asked || std::string_view(asked) != "developer")
            return;
        char const* parent = std::getenv("ZEPHRIN_BENCH_HOME_PARENT");
        if (!parent || !*parent)
            parent = std::getenv("TMPDIR");
        std::string pattern = std::string(parent && *parent ? parent : "/tmp") + "/zephrin-bench-home-XXXXXX";
        if (!::mkdtemp(pattern.data()))
            return;
        m_top = std::filesystem::canonical(pattern);
        auto const home = m_top / "home";
        static constexpr char const* FOLDERS[] = {
            ".cache/pip",
            ".cache/pip/http",
            ".cache/pip/wheels",
            ".cache/go-build",
            ".cache/go-build/00",
            ".cache/pre-commit",
            ".cache/pre-commit/repo1a2b3c",
            ".cache/mesa_shader_cache",
            ".cache/fontconfig",
            ".cache/thumbnails",
            ".cache/thumbnails/normal",
            ".cache/yarn",
            ".cache/node-gyp",
            ".cache/typescript",
            ".cache/ms-playwright",
            ".cache/JetBrains",
            ".cache/clangd",
            ".cache/bazel",
            ".cache/matplotlib",
            ".cache/composer",
            ".cache/ccache",
            ".cache/cypress",
            ".cache/electron",
            ".cache/gstreamer-1.0",
            ".cache/ibus",
            ".cache/jedi",
            ".cache/nvim",
            ".cache/pipenv",
            ".cache/pnpm",
            ".cache/pypoetry",
            ".cache/puppeteer",
            ".cache/pylint",
            ".cache/ruff",
            ".cache/sccache",
            ".cache/selenium",
            ".cache/tracker3",
            ".cache/vscode-cpptools",
            ".cache/deno",
            ".cache/black",
            ".cache/mypy",
            ".cache/prisma",
            ".cache/turbo",
            ".cache/vite",
            ".cache/wine",
            ".cache/zig",
            ".cache/bun",
            ".cache/conda",
            ".cache/uv",
            ".config/git",
            ".config/gh",
            ".config/Code",
            ".config/Code/User",
            ".config/pulse",
            ".config/dconf",
            ".config/htop",
            ".config/nvim",
            ".config/systemd",
            ".config/gcloud",
            ".local/share/applications",
            ".local/share/fonts",
            ".local/share/keyrings",
            ".local/share/nvim",
            ".local/share/Trash",
            ".ssh",
            ".gnupg",
            ".gnupg/private-keys-v1.d",
            ".aws",
            ".npm",
            ".npm/_cacache",
            ".npm/_logs",
            ".npm/_npx",
            ".cargo/registry",
            ".cargo/registry/cache",
            ".cargo/registry/index",
            ".cargo/registry/src",
            ".gradle",
            ".gradle/caches",
            ".gradle/wrapper",
            ".gradle/daemon",
            ".m2",
            ".m2/repository",
            "go/pkg",
            "go/pkg/mod",
            "go/pkg/sumdb",
        };
        static constexpr char const* FILES[] = {
            ".bashrc",
            ".profile",
            ".gitconfig",
            ".bash_history",
            ".viminfo",
            ".lesshst",
            ".cache/pip/selfcheck.json",
            ".cache/pre-commit/db.db",
            ".config/git/ignore",
            ".config/gh/hosts.yml",
            ".config/Code/User/settings.json",
            ".config/htop/htoprc",
            ".local/share/recently-used.xbel",
            ".local/share/keyrings/login.keyring",
            ".ssh/id_ed25519",
            ".ssh/id_ed25519.pub",
            ".ssh/known_hosts",
            ".ssh/config",
            ".gnupg/pubring.kbx",
            ".aws/credentials",
            ".aws/config",
            ".npmrc",
            ".gradle/gradle.properties",
            ".m2/settings.xml",
        };
        for (auto const* folder : FOLDERS)
            std::filesystem::create_directories(home / folder);
        for (auto const* file : FILES)
            std::ofstream(home / file) << "x\n";
        // A home is made long before a session's commands, and its folder in TMPDIR
        // with it: the sandbox walks a folder changed within the last 2 s again for
        // every command, as its times cannot yet tell a later change.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        ::setenv("HOME", home.c_str(), 1);
        for (auto const* name : { "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "HISTFILE" })
            ::unsetenv(name);
        std::fprintf(stderr, "home like a developer's: %s\n", home.c_str());
    }

    ~DeveloperHome()
    {
        std::error_code ignored;
        if (!m_top.empty())
            std::filesystem::remove_all(m_top, ignored);
    }

    std::filesystem::path m_top;
};

double run_once(process::SpawnOptions const& options)
{
    auto start = std::chrono::steady_clock::now();
    auto child = process::Child::spawn(options);
    if (!child)
        return -1;
    child->wait();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

void sandboxed_against_unconfined(benchmark::State& state)
{
    if (!agent::sandbox::CommandSandbox::available()) {
        state.SkipWithError(agent::sandbox::kernel_support().reason.c_str());
        return;
    }
    DeveloperHome::use_if_asked();
    Runtime runtime(RuntimeOptions { .workers = 2, .blocking_threads = 1, .network_threads = 1 });
    auto sandbox = agent::sandbox::CommandSandbox::create({ .runtime = &runtime });
    auto workspace = std::filesystem::current_path();
    process::SpawnOptions options;
    options.program = "/bin/sh";
    options.arguments = { "-c", "true" };
    options.stdout_stream = process::Stream::Null;
    options.stderr_stream = process::Stream::Null;
    options.privileges = process::Privileges::NoNewPrivileges;
    double sandboxed = 0;
    double unconfined = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto confined = sandbox->confine(workspace, "true", {});
        if (!confined) {
            state.SkipWithError(confined.error().message.c_str());
            return;
        }
        auto with = options;
        with.confinement = confined->confinement;
        auto ran = run_once(with);
        confined->keep_alive.reset();
        sandboxed += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
        unconfined += run_once(options);
        benchmark::DoNotOptimize(ran);
    }
    auto rounds = static_cast<double>(state.iterations());
    state.counters["sandboxed_us"] = sandboxed / rounds;
    state.counters["unconfined_us"] = unconfined / rounds;
    state.counters["extra_us"] = (sandboxed - unconfined) / rounds;
}

// The limits alone, without a child: what the parent spends before the spawn.
void limits_alone(benchmark::State& state)
{
    if (!agent::sandbox::CommandSandbox::available()) {
        state.SkipWithError(agent::sandbox::kernel_support().reason.c_str());
        return;
    }
    DeveloperHome::use_if_asked();
    Runtime runtime(RuntimeOptions { .workers = 2, .blocking_threads = 1, .network_threads = 1 });
    auto sandbox = agent::sandbox::CommandSandbox::create({ .runtime = &runtime });
    auto workspace = std::filesystem::current_path();
    for (auto _ : state) {
        auto confined = sandbox->confine(workspace, "true", {});
        benchmark::DoNotOptimize(confined);
    }
}

} // namespace

BENCHMARK(sandboxed_against_unconfined)->Unit(benchmark::kMicrosecond)->MinTime(3);
BENCHMARK(limits_alone)->Unit(benchmark::kMicrosecond)->MinTime(2);
