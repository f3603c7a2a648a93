// The engine's library state.  The engine must be initialised before its
// first use and again after dCloseODE; every thread that calls it needs its
// own thread data, which dCloseODE frees for all threads.
#pragma once

namespace kavrel::engine {

bool open() noexcept;          // at import; false if the engine refuses
bool close_and_reopen() noexcept;  // CloseODE(): free what it holds, stay usable
void ready_this_thread() noexcept;  // before stepping or colliding

}  // namespace kavrel::engine
