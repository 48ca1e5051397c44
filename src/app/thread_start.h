// Starting detached threads and short sleeps, as the update run and the entry point need them.
#pragma once

using ThreadRoutine = void (*)(void* argument);

enum class ThreadPlacement {
    ANYWHERE,     // where the scheduler puts it
    CALLERS_CPU,  // on the calling thread's CPU, for a thread the caller only waits
                  // for: no idle CPU has to wake up for it, and none for the caller's
                  // wake-up when it ends (where the system cannot pin it: anywhere)
};

// Starts routine(argument) on a new detached thread with the default stack size.
// Returns false (and starts nothing) when the system cannot create a thread.
bool startDetachedThread(ThreadRoutine routine, void* argument,
                         ThreadPlacement placement = ThreadPlacement::ANYWHERE);

void sleepMilliseconds(unsigned milliseconds);
