// The ANSI calls, as the streams that write the part open it.
#include <windows.h>

#include <cstdint>
#include <cstdio>

#include "download/part_file.h"

long long partFileLength(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data) ||
        // A link (a reparse point) is no part of ours: never continued through.
        (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
        return -1;
    }
    return static_cast<long long>((static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) |
                                  data.nFileSizeLow);
}

void removeIfFile(const std::string& path) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    constexpr DWORD FOLDER_LINK = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
    if (!path.empty() && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FOLDER_LINK) == FOLDER_LINK) {
        RemoveDirectoryA(path.c_str());  // the junction or link itself, never the folder it names
        return;
    }
    if (!path.empty() &&
        (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)) {
        std::remove(path.c_str());
    }
}
