// Starting detached threads and short sleeps, as the update run and the entry point need them.
#pragma once

using ThreadRoutine = void (*)(void* argument);

// Starts routine(argument) on a new detached thread with the default stack size.
// Returns false (and starts nothing) when the system cannot create a thread.
bool startDetachedThread(ThreadRoutine routine, void* argument);

void sleepMilliseconds(unsigned milliseconds);
