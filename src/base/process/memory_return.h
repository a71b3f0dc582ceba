#pragma once

#include <memory>

// glibc keeps what the program frees for its next allocations, in the arena of the
// thread that allocated it, and gives pages back to the system only from the top of a
// heap. After a large structure goes (an agent session with its conversation, a stopped
// agent hub), megabytes spread over the arenas of the workers that built it stay
// resident until those threads happen to ask for as much again, which may be never.
// A return hands every arena's free pages back to the system. It walks every arena, a
// few milliseconds for tens of megabytes, holding each one's lock meanwhile, so it runs
// on the blocking pool, never on a worker, and only where much has just been freed.
namespace zephrin {

class Runtime;

// Hands every arena's free pages back on the calling thread, which must be a thread of a
// pool of blocking work, or a worker thread before it takes its first task.
void return_free_memory_here();

// Asks for a return on the runtime's blocking pool. Requests made while one waits to
// run join it, so a burst of releases costs one walk. Any thread.
void return_free_memory(Runtime&);

// A handle whose last copy asks for a return as it goes. A structure that owns much
// memory declares it as its first member, so it goes last, after the rest has been
// freed. Like the structure's sequences, it must not outlive the runtime; once the
// runtime has begun to shut down, or while its pools are destroyed with the tasks that
// held the handle, it asks for nothing.
[[nodiscard]] std::shared_ptr<void> return_free_memory_on_release(Runtime&);

} // namespace zephrin
