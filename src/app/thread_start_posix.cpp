// Detached threads and sleeps on POSIX.
#include "app/thread_start.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <cerrno>

namespace {
struct Start {
    ThreadRoutine routine;
    void* argument;
};

void* trampoline(void* raw) {
    Start start = *static_cast<Start*>(raw);
    delete static_cast<Start*>(raw);
    start.routine(start.argument);
    return nullptr;
}
}  // namespace

namespace {

// False when the thread could not be created; pinned only when asked and possible.
bool createDetached(Start* start, bool pinned) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        return false;
    }
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
#ifdef __linux__
    if (pinned) {
        cpu_set_t here;
        CPU_ZERO(&here);
        const int cpu = sched_getcpu();
        if (cpu >= 0 && cpu < CPU_SETSIZE) {
            CPU_SET(cpu, &here);
            pthread_attr_setaffinity_np(&attributes, sizeof here, &here);
        }
    }
#else
    (void)pinned;
#endif
    pthread_t thread;
    const int error = pthread_create(&thread, &attributes, trampoline, start);
    pthread_attr_destroy(&attributes);
    return error == 0;
}

}  // namespace

bool startDetachedThread(ThreadRoutine routine, void* argument, ThreadPlacement placement) {
    auto* start = new Start{routine, argument};
    const bool pinned = placement == ThreadPlacement::CALLERS_CPU;
    // A CPU taken away meanwhile (a changed cpuset) refuses the pinned start: start it anywhere.
    if (createDetached(start, pinned) || (pinned && createDetached(start, false))) {
        return true;
    }
    delete start;
    return false;
}

void sleepMilliseconds(unsigned milliseconds) {
    timespec remaining{static_cast<time_t>(milliseconds / 1000),
                       static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}
