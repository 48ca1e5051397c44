// The game the Windows tests install as zorbin.exe: leaves "game-started" in the game folder.
#include <windows.h>

#include <cstdio>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    if (std::FILE* marker = std::fopen("game-started", "w")) {
        std::fputs("started\n", marker);
        std::fclose(marker);
    }
    return 0;
}
