// Detached threads and sleeps on Windows: the C runtime's _beginthread, the kernel's Sleep.
#include "base/thread_start.h"

#include <process.h>
#include <windows.h>

#include <cstdint>

bool startDetachedThread(ThreadRoutine routine, void* argument) {
    // _beginthread (not CreateThread) sets up the C runtime's state for the
    // thread, and the runtime closes the thread's handle when it returns.
    return _beginthread(routine, 0, argument) != static_cast<std::uintptr_t>(-1);
}

void sleepMilliseconds(unsigned milliseconds) {
    Sleep(milliseconds);
}
