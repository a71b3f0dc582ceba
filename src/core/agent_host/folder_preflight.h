#pragma once

#include "agent/tools/shell_detection.h"
#include "base/async/runtime.h"
#include "base/async/task.h"
#include "records/agent_hosting.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

// Whether the assistant may read and change a work folder: checked by the program for the
// in-process host (the native check and a real create-and-delete through the agent's own
// shell), or asked of the assistant executable. Each check that runs a child comes twice:
// one that blocks its caller, and one that runs the child on the runtime, holds no thread
// meanwhile and hands the answer to a completion on the caller's sequence. No state.
namespace zephrin::agent_host {

inline constexpr char const READ_DENIED_TEXT[]
    = "L'app non può leggere la cartella selezionata. Scegline un'altra o abilita l'accesso nelle impostazioni di "
      "sistema.";
inline constexpr char const WRITE_DENIED_TEXT[]
    = "L'app non può modificare la cartella selezionata. Scegline un'altra o abilita l'accesso nelle impostazioni di "
      "sistema.";
inline constexpr char const SANDBOX_TEXT[]
    = "Nella versione Flatpak l'agente lavora solo nelle cartelle della tua Home. Sposta il progetto nella Home o usa "
      "la versione AppImage.";
inline constexpr char const MISSING_RUNTIME_TEXT[] = "L'agente locale non è incluso in questa build.";
inline constexpr char const INVALID_ANSWER_TEXT[] = "L'agente locale non ha restituito una verifica valida.";

inline constexpr std::chrono::seconds SHELL_PROBE_LIMIT { 15 };
// The executable's own check has a limit too, so a hung executable cannot hold the call.
inline constexpr std::chrono::seconds EXECUTABLE_CHECK_LIMIT { 60 };

// The probe's file name: ".tavo-shell-check-" and 32 hexadecimal digits of a fresh UUID.
std::string shell_probe_name();

// The shell's arguments that create and delete the file (relative to its working folder).
std::vector<std::string> shell_probe_arguments(agent::ShellKind, std::string const& probe_name);

// Creates and deletes a file in the folder through the shell with the agent's filtered
// environment; true only when the shell ran to its end with exit code 0. The file is
// removed afterwards whatever happened. A shell past the limit is killed with its tree.
// Each check here is a task that runs its child on the runtime and holds no thread
// meanwhile.
Task<bool> shell_write_probe(
    Runtime&, std::filesystem::path folder, agent::PreferredShell shell, std::chrono::milliseconds limit);

// The check for the in-process host, with the process's shell.
Task<records::PreflightResult> agent_host_preflight(Runtime&, std::string cwd);

// The check the assistant executable makes for itself.
Task<records::PreflightResult> agent_preflight(
    Runtime&, std::optional<std::filesystem::path> resource_folder, std::string cwd, std::chrono::milliseconds limit);

// What the executable's standard output says.
records::PreflightResult preflight_from_answer(std::string const& cwd, std::string_view output);

} // namespace zephrin::agent_host
