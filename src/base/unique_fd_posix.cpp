/*
 * Gives a descriptor one owner that closes it, and wraps read and write so that short or
 * interrupted calls are carried on. writeAll and readFull borrow their descriptor and leave it
 * open, while syncDirectory owns the one it opens. errnoText words whatever errno holds at that
 * moment, so it has to be called before another call can change it.
 */
#include "base/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    // Without this check a self-move would close the descriptor it is meant to keep.
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

int UniqueFd::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

bool UniqueFd::reset() {
    if (fd_ < 0) {
        return true;
    }
    int result = ::close(fd_);
    // Cleared even when close fails: the number may be reused by another open, which a second
    // close would hit.
    fd_ = -1;
    return result == 0;
}

bool writeAll(int fd, const void* data, std::size_t length) {
    const char* bytes = static_cast<const char*>(data);
    while (length > 0) {
        ssize_t written = ::write(fd, bytes, length);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (written == 0) {
            errno = EIO;  // no progress: never loop on it
            return false;
        }
        bytes += written;
        length -= static_cast<std::size_t>(written);
    }
    return true;
}

// A count below length means EOF came first; an error after some bytes still returns -1.
long long readFull(int fd, void* data, std::size_t length) {
    char* bytes = static_cast<char*>(data);
    std::size_t total = 0;
    while (total < length) {
        ssize_t got = ::read(fd, bytes + total, length - total);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (got == 0) {
            break;
        }
        total += static_cast<std::size_t>(got);
    }
    return static_cast<long long>(total);
}

bool syncDirectory(const std::string& path) {
    UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) {
        return false;
    }
    return ::fsync(dir.get()) == 0;
}

std::string folderOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    // "/a" gives "/", where cutting at 0 would leave an empty path; "a/b" gives "a".
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string errnoText() {
    return std::strerror(errno);
}
