/*
 * Sends the data in blocks of at most 1 GiB, each with its own offset, until all of it is written
 * or a call fails.
 */
#include "base/file_writer.h"

#include <windows.h>

#include <algorithm>

bool writeFileAt(FileHandle file, const void* data, std::size_t size, std::int64_t offset) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        // The offset travels in the OVERLAPPED block, so threads sharing the
        // handle never race on its file pointer.
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xFFFFFFFFu);
        at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
        // WriteFile takes a 32-bit count, and an uncapped 4 GiB would become 0. With the cap, 2.5
        // GiB takes at least three calls.
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
        DWORD wrote = 0;
        // A write of nothing counts as failure, or the loop might never end.
        if (!WriteFile(reinterpret_cast<HANDLE>(file), bytes, want, &wrote, &at) || wrote == 0) {
            return false;
        }
        bytes += wrote;
        size -= wrote;
        offset += wrote;
    }
    return true;
}

bool closeWrittenFile(FileHandle file) {
    return file != NO_FILE && CloseHandle(reinterpret_cast<HANDLE>(file)) != 0;
}
