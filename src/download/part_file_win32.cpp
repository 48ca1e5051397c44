// The ANSI calls, as the streams that write the part open it.
#include <windows.h>

#include <cstdint>
#include <cstdio>

#include "download/part_file.h"
#include "base/scratch_file.h"

long long partFileLength(const std::string& path, bool* present) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    const bool found = GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data) != 0;
    if (present != nullptr) {
        const DWORD error = found ? ERROR_SUCCESS : GetLastError();  // unknown counts as there
        *present = found || (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND);
    }
    if (!found ||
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
