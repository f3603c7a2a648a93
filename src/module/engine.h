// The engine's library state.  The engine must be initialised before its
// first use and again after dCloseODE; a thread that calls it needs its own
// thread data, which dCloseODE frees for all threads.
#pragma once

namespace kavrel::engine {

bool open() noexcept;              // at import; false if the engine refuses
bool close_and_reopen() noexcept;  // CloseODE(): free what it holds, stay usable

// The one way into the engine for calls that need the thread's data
// (stepping, collision): makes it for this thread if it has none yet, and
// raises MemoryError when the engine cannot allocate it.
void ready_this_thread();

}  // namespace kavrel::engine
