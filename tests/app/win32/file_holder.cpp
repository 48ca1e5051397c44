// A Windows process that holds a file open without sharing it, as a running game holds its data.
// Usage: file_holder.exe FILE   (writes FILE.held once the file is open, then waits to be killed)
#include <windows.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: file_holder FILE\n");
        return 2;
    }
    HANDLE held = CreateFileA(argv[1], GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (held == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "file_holder: cannot open %s (%lu)\n", argv[1], GetLastError());
        return 1;
    }
    const std::string marker = std::string(argv[1]) + ".held";
    if (std::FILE* file = std::fopen(marker.c_str(), "w")) {
        std::fclose(file);
    }
    Sleep(120000);  // the test kills it long before
    CloseHandle(held);
    return 0;
}
