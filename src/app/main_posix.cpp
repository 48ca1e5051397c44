// The Linux entry point: open the window (or the terminal mode), run the update behind it,
// start the game. (Windows has its own in main_win32.cpp: WinMain and the Win32 dialog.)
//
// Lifetime at the end: when the player closes the window early, the update run
// and a transfer may still be running while main returns and the process
// exits. Nothing they touch is destroyed by that exit: currentFile,
// currentUrl, the build settings and the window backends are allocated once
// and never freed, the inflate engine has no teardown, and once the window
// has ended every dialog operation returns without touching the toolkit. The
// process does not wait for the run: an entry cut off mid-way is left as the
// transfer code leaves any interrupted entry, and the next start fetches it
// again. While the run is still going the process ends with _exit: the normal
// exit would run atexit handlers (OpenSSL's cleanup, the stdio teardown)
// under a transfer that is still using them.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/game_start.h"
#include "app/program_run.h"
#include "base/build_settings.h"
#include "window/dialog.h"
#include "window/updater_terminal.h"
#include "window/updater_window.h"
#include "window/window_module.h"

namespace {

constexpr const char* GAME_EXECUTABLE = RAVELKIN_GAME_EXECUTABLE;

void printHelp() {
    std::printf(
        "Usage: ravelkin-updater\n"
        "\n"
        "Brings the game in the current folder up to date from\n"
        "  %s\n"
        "then starts ./%s and exits with status 0.\n"
        "\n"
        "Takes no options; other arguments are ignored.\n"
#ifdef RAVELKIN_WITH_GTK
        "With a display (DISPLAY or WAYLAND_DISPLAY) a window shows the progress;\n"
        "Esc, Enter or its close button leave the update and start the game.\n"
        "Without one the progress goes to the terminal (standard error), where\n"
        "Ctrl+C does the same.\n"
#else
        "The progress goes to the terminal (standard error); Ctrl+C leaves the\n"
        "update and starts the game.\n"
#endif
        "\n"
        "  --help     show this text and exit\n"
        "  --version  show the version and exit\n",
        buildSettings().baseUrl.c_str(), GAME_EXECUTABLE);
}

#ifdef RAVELKIN_WITH_GTK
bool hasDisplay() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && value[0] != '\0') {
            return true;
        }
    }
    return false;
}
#endif

UpdaterWindow* openWindow([[maybe_unused]] int* argc, [[maybe_unused]] char*** argv) {
#ifdef RAVELKIN_WITH_GTK
    // Only now, with a display, is GTK loaded: every other start (and --help)
    // skips mapping and linking its libraries.
    if (hasDisplay()) {
        if (UpdaterWindow* window = openWindowModule(argc, argv)) {
            return window;
        }
    }
#endif
    return openTerminal(STDIN_FILENO, STDERR_FILENO);
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            printHelp();
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("ravelkin-updater %s\n", RAVELKIN_VERSION);
            return 0;
        }
    }
    prepareRun();

    UpdaterWindow* window = openWindow(&argc, &argv);
    dialogWindow = window;  // before the run starts, so the run finds it set
    setMessageBoxHost(window);
    if (!startRunThread()) {
        // Nothing would ever move: leave at once and let the game start.
        endDialog(dialogWindow, 0);
    }
    window->runUntilEnded();
    leaveRun();

    startGame(GAME_EXECUTABLE);
    // Never through the libraries' exit handlers: the run's thread, detached,
    // may still be ending (a run cut off amid an entry, or one whose last step
    // was the window's end), and its end frees OpenSSL's per-thread state while
    // those handlers free OpenSSL's locks.
    std::fflush(nullptr);
    _exit(0);
}
