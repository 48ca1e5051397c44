// Starting the game on POSIX: fork and exec in a session of its own, never waited for.
//
// Not posix_spawn: its parent is held (vfork) until the child has called exec,
// and the child makes its new session before that. A new session is a new
// scheduling group (autogroup), which a loaded machine may leave without a turn
// for seconds; the updater would stay in its exit path all that time. After a
// fork the updater returns at once, and the game comes up when it gets the CPU.
// The child of a threaded process may only make async-signal-safe calls: it
// makes nothing else between the fork and the exec.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/game_start.h"

extern char** environ;

namespace {

// The manifest carries no permissions, so a game executable that the updater
// installed afresh arrives without execute bits. It is the one file the
// updater runs: give it the execute bits its read bits allow.
void makeExecutable(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
        (status.st_mode & S_IXUSR) != 0) {
        return;
    }
    mode_t readBits = status.st_mode & (S_IRUSR | S_IRGRP | S_IROTH);
    ::chmod(path.c_str(), (status.st_mode & 07777) | (readBits >> 2));
}

// What exec would refuse, found before the fork, where it can still be reported.
bool canExecute(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

// Sockets and scratch files of transfers still running stay with the updater.
void closeDescriptorsFrom(int first) {
    if (::close_range(static_cast<unsigned>(first), ~0U, 0) == 0) {
        return;
    }
    rlimit limit{};
    const rlim_t last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                            ? limit.rlim_cur
                            : 65536;
    for (rlim_t fd = static_cast<rlim_t>(first); fd < last; ++fd) {
        ::close(static_cast<int>(fd));
    }
}

[[noreturn]] void becomeGame(const char* path, char* const argv[]) {
    // A session of its own: Ctrl+C in the updater's terminal and the updater's
    // end do not reach the game.
    ::setsid();
    // Until setsid the child was in the updater's process group, with every
    // signal blocked: a Ctrl+C, or the hang-up that the end of an updater
    // leading its terminal's session sends, may wait here. Ignoring a signal
    // discards it; then every signal starts at its default, as the updater's
    // ignored SIGPIPE and caught SIGINT must not reach the game.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction standard = ignore;
    standard.sa_handler = SIG_DFL;
    for (int number = 1; number < NSIG; ++number) {
        // SIGKILL, SIGSTOP and the C library's own refuse: fine.
        ::sigaction(number, &ignore, nullptr);
        ::sigaction(number, &standard, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    closeDescriptorsFrom(3);
    ::execve(path, argv, environ);
    ::_exit(127);
}

}  // namespace

bool startGame(const std::string& executable) {
    const std::string path = "./" + executable;
    makeExecutable(path);
    if (!canExecute(path)) {
        return false;
    }
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    sigset_t all;
    sigfillset(&all);
    sigset_t previous;
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t child = ::fork();
    if (child == 0) {
        becomeGame(path.c_str(), argv);
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return child > 0;
}
