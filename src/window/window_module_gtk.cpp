// The window module's entry point. The module holds the GTK window only; the
// dialog globals, the update run and everything else stay in the program and
// reach the window through the UpdaterWindow it returns, so the two never hold
// copies of the same state.

#include <cstdio>
#include <cstring>
#include <type_traits>

#include "window/window_module.h"

extern "C" __attribute__((visibility("default"))) UpdaterWindow* ravelkinOpenWindow(
    std::uint32_t interfaceVersion, const char* programVersion, int* argc, char*** argv) {
    static_assert(std::is_same_v<decltype(ravelkinOpenWindow), OpenWindowEntry>);
    if (interfaceVersion != WINDOW_MODULE_INTERFACE || programVersion == nullptr ||
        std::strcmp(programVersion, RAVELKIN_VERSION) != 0) {
        std::fprintf(stderr,
                     "ravelkin-updater: no window (the window module is from another build: "
                     "%s, interface %u); the progress follows here.\n",
                     RAVELKIN_VERSION, static_cast<unsigned>(WINDOW_MODULE_INTERFACE));
        return nullptr;
    }
    return openGtkWindow(argc, argv);
}
