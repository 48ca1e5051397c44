// Detached threads and sleeps on POSIX.
#include "base/thread_start.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>

namespace {
// Carries both values through pthread_create's single pointer; on the heap, because
// startDetachedThread may return before the new thread reads them.
struct Start {
    ThreadRoutine routine;
    void* argument;
};

// Copies the pair and frees it before the routine runs, so a routine that never returns holds no
// memory here.
void* trampoline(void* raw) {
    Start start = *static_cast<Start*>(raw);
    delete static_cast<Start*>(raw);
    start.routine(start.argument);
    return nullptr;
}
}  // namespace

bool startDetachedThread(ThreadRoutine routine, void* argument) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        return false;
    }
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    auto* start = new Start{routine, argument};
    pthread_t thread;
    int error = pthread_create(&thread, &attributes, trampoline, start);
    pthread_attr_destroy(&attributes);
    // No thread exists to run trampoline, so the pair is freed here.
    if (error != 0) {
        delete start;
        return false;
    }
    return true;
}

void sleepMilliseconds(unsigned milliseconds) {
    timespec remaining{static_cast<time_t>(milliseconds / 1000),
                       static_cast<long>(milliseconds % 1000) * 1000000L};
    // A signal leaves the unslept time in remaining, so the next round sleeps just the rest.
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}
