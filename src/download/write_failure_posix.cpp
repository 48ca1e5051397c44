// Why a write failed on POSIX: errno, read once.
#include "download/write_failure.h"

#include <cerrno>
#include <cstring>

namespace {

// Takes the code by value, so a library call in here that changes errno cannot alter which case is
// chosen.
WriteError fromErrno(int code) {
    WriteError error;
    // Copied into the string at once, as a later strerror may overwrite its buffer.
    error.words = std::strerror(code);
    switch (code) {
        case ENAMETOOLONG:
            error.failure = WriteFailure::NAME_TOO_LONG;
            break;
        case ENOTDIR:
            error.failure = WriteFailure::NOT_A_FOLDER;
            break;
        case EISDIR:
            error.failure = WriteFailure::FOLDER_IN_THE_WAY;
            break;
        case ENOSPC:
        // A used-up quota counts as a full disk, even where the disk itself has room.
        case EDQUOT:
            error.failure = WriteFailure::DISK_FULL;
            break;
        case EROFS:
            error.failure = WriteFailure::READ_ONLY_DISK;
            break;
        case EACCES:
        case EPERM:
            error.failure = WriteFailure::ACCESS_DENIED;
            break;
        default:
            // ENOENT (a missing folder) also lands here; only words tells it apart.
            error.failure = WriteFailure::IN_USE;  // ETXTBSY: a program that is running
            break;
    }
    return error;
}

}  // namespace

WriteError lastOpenFailure(const std::string& /*path*/) {
    return fromErrno(errno);
}

// The path goes unused: errno alone picks the case.
WriteError lastReplaceFailure(const std::string& /*target*/) {
    return fromErrno(errno);
}
