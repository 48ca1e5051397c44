/*
 * Both looks end in fromStatus, which turns one stat result into a stamp; stat follows links by
 * name, fstat asks an open descriptor. Stamps and clock share one conversion, so their times
 * compare directly.
 */
#include "base/file_stamp.h"

#include <sys/stat.h>
#include <time.h>

namespace {

std::int64_t nanoseconds(const struct timespec& time) {
    // Widened before multiplying, so a 32-bit time_t cannot overflow: 2 s and 5 ns give
    // 2000000005.
    return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

bool fromStatus(const struct stat& status, FileStamp& stamp) {
    // Tested before any field is written, so a refused file leaves stamp untouched.
    if (!S_ISREG(status.st_mode)) {
        return false;
    }
    stamp.sizeBytes = static_cast<std::int64_t>(status.st_size);
    stamp.modifiedNs = nanoseconds(status.st_mtim);
    stamp.changedNs = nanoseconds(status.st_ctim);
    stamp.device = static_cast<std::uint64_t>(status.st_dev);
    stamp.fileIndex = static_cast<std::uint64_t>(status.st_ino);
    return true;
}

}  // namespace

bool stampOfPath(const char* path, FileStamp& stamp) {
    // One stat, no open: the look at a file is the whole cost of a start
    // where nothing changed.
    struct stat status {};
    return ::stat(path, &status) == 0 && fromStatus(status, stamp);
}

bool stampOfFile(FileHandle file, FileStamp& stamp) {
    struct stat status {};
    return ::fstat(static_cast<int>(file), &status) == 0 && fromStatus(status, stamp);
}

std::int64_t fileClockNowNs() {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return nanoseconds(now);
}
