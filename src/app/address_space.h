#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

// The address space a start needs, checked before any library runs its own start: the
// web view's libraries reserve their heaps while the loader starts them, and one that
// cannot ends the process with a signal and no word (the script engine's heap traps).
namespace zephrin::app {

enum class StartBackend {
    Headless,
    Desktop,
};

// The address space (RLIMIT_AS) a start on `backend` needs with `processors` usable
// processors, in MiB: what the libraries and the web view reserve, and a stack and a
// heap for each worker thread of the runtime.
uint64_t address_space_needed_mib(StartBackend backend, unsigned processors);

// The text of a start refused for its address space, or none when `limit_bytes` (the
// soft RLIMIT_AS; none when unlimited) leaves room for the start. Written into `buffer`
// without allocating, since it runs before the C++ library has started.
std::optional<size_t> address_space_refusal(
    char* buffer, size_t size, std::optional<uint64_t> limit_bytes, StartBackend backend, unsigned processors);

// Ends the process with status 101 and the refusal on standard error when the address
// space the process may use is below what the start on the backend `argv` names needs.
// Runs before every library's own start (the executable's pre-initialisation), so it
// uses no C++ library state and allocates nothing.
void check_address_space_for_startup(int argc, char** argv);

} // namespace zephrin::app
