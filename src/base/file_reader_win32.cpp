#include "base/file_reader.h"

#include <windows.h>

#include <algorithm>

namespace {

HANDLE toHandle(FileHandle file) {
    return reinterpret_cast<HANDLE>(file);
}

}  // namespace

FileHandle openRegularFile(const char* path, std::int64_t& length) {
    // Shared for writing and deleting too: a file the game holds open is still
    // read. Without FILE_FLAG_BACKUP_SEMANTICS a folder does not open.
    HANDLE file =
        CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return NO_FILE;
    }
    LARGE_INTEGER size{};
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileSizeEx(file, &size)) {
        CloseHandle(file);
        return NO_FILE;
    }
    length = size.QuadPart;
    return reinterpret_cast<FileHandle>(file);
}

long long readFileAt(FileHandle file, void* buffer, std::size_t size, std::int64_t offset) {
    // The offset travels in the OVERLAPPED block, so threads sharing the
    // handle never race on its file pointer.
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    DWORD got = 0;
    if (!ReadFile(toHandle(file), buffer, want, &got, &at)) {
        return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
    }
    return got;
}

void closeFile(FileHandle file) {
    if (file != NO_FILE) {
        CloseHandle(toHandle(file));
    }
}
