#pragma once

#include "core/network/trusted_ca_startup.h"
#include "shell/context.h"

#include <memory>
#include <optional>
#include <string_view>

namespace zephrin::shell {
class App;
class Backend;
class CommandSet;
}

namespace zephrin::app {

inline constexpr std::string_view EDITION = "zephrin";

// The start-up's work that needs neither the display nor the application, begun on the
// main thread before any other thread runs (it reads the environment and initialises the
// TLS library, which reads it too), so that its slow part can run on another thread while
// the display opens. run_app finishes it, or does all of it when nothing ran it.
struct EarlyStartup {
    network::NativeHttpTlsSearch tls_search;
    // Set by run_early_startup.
    std::optional<network::NativeHttpTlsFound> tls_found;
};

EarlyStartup begin_early_startup();

// Any one thread, once, before run_app: finishes the cryptography library's
// initialisation, then reads and decodes the trusted certificates.
void run_early_startup(EarlyStartup&);

// Prepares the process, builds the application on the given backend and runs it.
// Returns the exit code once the event loop has ended.
int run_app(shell::Context, EarlyStartup, std::string_view edition, std::unique_ptr<shell::Backend>);

// The dispatcher of the program's own commands, with every body bound.
shell::CommandSet& dispatcher();

} // namespace zephrin::app
