#include "base/file_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {
constexpr off_t SEQUENTIAL_HINT_BYTES = 1 << 20;
}  // namespace

FileHandle openRegularFile(const char* path, std::int64_t& length) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        return NO_FILE;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return NO_FILE;
    }
    // Worth a call only where the read-ahead has a long way to go.
    if (status.st_size >= SEQUENTIAL_HINT_BYTES) {
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    length = static_cast<std::int64_t>(status.st_size);
    return fd;
}

long long readFileAt(FileHandle file, void* buffer, std::size_t size, std::int64_t offset) {
    for (;;) {
        const ssize_t got =
            ::pread(static_cast<int>(file), buffer, size, static_cast<off_t>(offset));
        if (got >= 0 || errno != EINTR) {
            return got;
        }
    }
}

void closeFile(FileHandle file) {
    if (file != NO_FILE) {
        ::close(static_cast<int>(file));
    }
}
