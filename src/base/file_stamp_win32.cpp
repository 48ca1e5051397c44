/*
 * Fills a stamp from an open handle; the look by path opens the file just for that, hands it to
 * stampOfFile and closes it whatever the result. Size and identity come from one query and the
 * times from a second, since the first has no ChangeTime. File times and the system clock go
 * through the same conversion.
 */
#include "base/file_stamp.h"

#include <windows.h>

namespace {

// FILETIME counts 100 ns from 1601-01-01; the stamps count ns from 1970-01-01.
constexpr std::int64_t FILETIME_AT_1970 = 116444736000000000LL;

std::int64_t nanoseconds(std::int64_t fileTime) {
    // The epoch is subtracted before scaling, as a present-day FILETIME times 100 overflows 64
    // bits. 10000000 ticks past 1970 give 1000000000 ns, one second.
    return (fileTime - FILETIME_AT_1970) * 100;
}

}  // namespace

bool stampOfFile(FileHandle file, FileStamp& stamp) {
    const HANDLE handle = reinterpret_cast<HANDLE>(file);
    BY_HANDLE_FILE_INFORMATION info{};
    FILE_BASIC_INFO basic{};
    // The fields are filled after every query has succeeded, so a failure leaves stamp unchanged.
    if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
        !GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) {
        return false;
    }
    stamp.sizeBytes = static_cast<std::int64_t>(
        (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    stamp.modifiedNs = nanoseconds(basic.LastWriteTime.QuadPart);
    stamp.changedNs = nanoseconds(basic.ChangeTime.QuadPart);
    stamp.device = info.dwVolumeSerialNumber;
    stamp.fileIndex = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return true;
}

bool stampOfPath(const char* path, FileStamp& stamp) {
    // Opened as the check opens it to read: a file that another process
    // holds without sharing is no more trusted than it could be read.
    const HANDLE file =
        CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    const bool ok = stampOfFile(reinterpret_cast<FileHandle>(file), stamp);
    CloseHandle(file);
    return ok;
}

std::int64_t fileClockNowNs() {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    return nanoseconds(static_cast<std::int64_t>(
        (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime));
}
