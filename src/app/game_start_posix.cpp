// Starting the game on POSIX: posix_spawn in a new session, never waited for.
#include <signal.h>
#include <spawn.h>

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

}  // namespace

bool startGame(const std::string& executable) {
    const std::string path = "./" + executable;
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
