// The ANSI calls, as the streams that write the part open it.
#include <windows.h>

#include <cstdint>
#include <cstdio>

#include "download/part_file.h"
#include "base/scratch_file.h"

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
    // A link goes, never what it leads to (Wine's own DeleteFile follows a Linux link).
    if (!path.empty()) {
        removeOwnFile(path.c_str());
    }
}
