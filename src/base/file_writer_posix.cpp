/*
 * Each pwrite may take fewer bytes than asked, so the loop moves pointer, size and offset on
 * together until nothing is left.
 */
#include "base/file_writer.h"

#include <unistd.h>

#include <cerrno>

bool writeFileAt(FileHandle file, const void* data, std::size_t size, std::int64_t offset) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const ssize_t wrote =
            ::pwrite(static_cast<int>(file), bytes, size, static_cast<off_t>(offset));
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            // A zero return sets no errno, so EIO is given; retrying instead could loop forever.
            if (wrote == 0) {
                errno = EIO;
            }
            return false;
        }
        // After 4096 of 10000 bytes at offset 0, 5904 remain for offset 4096.
        bytes += wrote;
        size -= static_cast<std::size_t>(wrote);
        offset += wrote;
    }
    return true;
}

bool closeWrittenFile(FileHandle file) {
    // Linux releases the descriptor even when close fails: never retried.
    return file != NO_FILE && ::close(static_cast<int>(file)) == 0;
}
