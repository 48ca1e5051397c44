// Starting the game on POSIX: posix_spawn in a new session, never waited for.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>

#include <memory>

#include "app/game_start.h"

extern char** environ;

namespace {

struct SpawnAttributes {
    posix_spawnattr_t value;
    bool ready = posix_spawnattr_init(&value) == 0;
    ~SpawnAttributes() {
        if (ready) {
            posix_spawnattr_destroy(&value);
        }
    }
};

struct SpawnActions {
    posix_spawn_file_actions_t value;
    bool ready = posix_spawn_file_actions_init(&value) == 0;
    ~SpawnActions() {
        if (ready) {
            posix_spawn_file_actions_destroy(&value);
        }
    }
};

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

}  // namespace

bool startGame(const std::string& executable) {
    const std::string path = "./" + executable;
    makeExecutable(path);
    SpawnAttributes attributes;
    SpawnActions actions;
    if (!attributes.ready || !actions.ready) {
        return false;
    }
    // The updater ignores SIGPIPE and catches SIGINT; the game must not inherit that.
    sigset_t all;
    sigfillset(&all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes.value, &all);
    posix_spawnattr_setsigmask(&attributes.value, &none);
    // A session of its own: Ctrl+C in the updater's terminal and the updater's
    // end do not reach the game.
    posix_spawnattr_setflags(&attributes.value,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    // Sockets and scratch files of transfers still running stay with the updater.
    posix_spawn_file_actions_addclosefrom_np(&actions.value, 3);

    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    pid_t child = 0;
    return posix_spawn(&child, path.c_str(), &actions.value, &attributes.value, argv, environ) == 0;
}
