// Starting the game on Windows: ShellExecuteA "open", never waited for.
#include <windows.h>

#include <shellapi.h>

#include <cstdint>

#include "app/game_start.h"

bool startGame(const std::string& executable) {
    // ".\" keeps the shell from looking the bare name up along PATH or App
    // Paths: the game is the one in the game folder, as on Linux.
    const std::string path = ".\\" + executable;
    HINSTANCE result =
        ShellExecuteA(nullptr, "open", path.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    return reinterpret_cast<std::intptr_t>(result) > 32;  // above 32: started
}
