// The updater's own files on POSIX: O_NOFOLLOW on every open, O_EXCL on every creation, and
// fstat to see that what opened is a regular file of one name.
#include "base/scratch_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

// O_NONBLOCK: a planted FIFO must not hold the run at its open (a regular file ignores it).
constexpr int OPEN_FLAGS = O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;

// Only the game folder's names are removed.
bool relative(const char* path) {
    return path[0] != '/';
}

Planted plantedFrom(const struct stat& status) {
    if (S_ISLNK(status.st_mode)) {
        return Planted::LINK;
    }
    if (S_ISDIR(status.st_mode)) {
        return Planted::NOTHING;
    }
    if (!S_ISREG(status.st_mode)) {
        return Planted::SPECIAL;
    }
    return status.st_nlink > 1 ? Planted::HARD_LINK : Planted::NOTHING;
}

// The stream on a descriptor just opened; the descriptor is closed on every failure.
std::FILE* streamOn(int descriptor, const char* streamMode) {
    std::FILE* stream = ::fdopen(descriptor, streamMode);
    if (stream == nullptr) {
        const int failure = errno;
        ::close(descriptor);
        errno = failure;
    }
    return stream;
}

// The regular file of one name at path, opened with flags; -1 with errno
// (ELOOP for anything else that opened).
int openExisting(const char* path, int flags) {
    const int descriptor = ::open(path, flags | OPEN_FLAGS);
    if (descriptor < 0) {
        return -1;
    }
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink != 1) {
        ::close(descriptor);
        errno = ELOOP;
        return -1;
    }
    return descriptor;
}

// Removes whatever takes path, an exclusive create having found it taken (told
// in removed when planted). False with errno when it cannot be removed.
bool clearForCreate(const char* path, Planted* removed) {
    struct stat status {};
    if (::lstat(path, &status) != 0 || !relative(path)) {
        return false;
    }
    if (S_ISDIR(status.st_mode)) {
        errno = EISDIR;
        return false;
    }
    if (::unlink(path) != 0) {
        return false;
    }
    if (removed != nullptr) {
        *removed = plantedFrom(status);
    }
    return true;
}

// A new file at path, after whatever stood there is removed (told in removed
// when planted). nullptr with errno when it cannot be made. "x" is O_EXCL,
// which never follows a link: the stream needs no descriptor of its own first.
std::FILE* createNew(const char* path, Planted* removed) {
    std::FILE* stream = std::fopen(path, "wbxe");
    if (stream != nullptr || errno != EEXIST) {
        return stream;
    }
    return clearForCreate(path, removed) ? std::fopen(path, "wbxe") : nullptr;
}

}  // namespace

Planted removePlanted(const char* path, std::int64_t* fileBytes) {
    if (fileBytes != nullptr) {
        *fileBytes = -1;
    }
    struct stat status {};
    if (!relative(path) || ::lstat(path, &status) != 0) {
        return Planted::NOTHING;
    }
    const Planted planted = plantedFrom(status);
    if (fileBytes != nullptr && planted == Planted::NOTHING && S_ISREG(status.st_mode)) {
        *fileBytes = static_cast<std::int64_t>(status.st_size);
    }
    // unlink takes the name: a link goes, what it leads to stays.
    return planted != Planted::NOTHING && ::unlink(path) == 0 ? planted : Planted::NOTHING;
}

bool removeOwnFile(const char* path) {
    return ::unlink(path) == 0;  // a link goes, what it leads to stays; a folder stays
}

bool removeLinkToNothing(const char* /*path*/) {
    return false;
}

std::FILE* openScratchFile(const char* path, ScratchMode mode, Planted* removed) {
    if (removed != nullptr) {
        *removed = Planted::NOTHING;
    }
    switch (mode) {
        case ScratchMode::CREATE:
            return createNew(path, removed);
        case ScratchMode::APPEND:
        case ScratchMode::READ: {
            const bool append = mode == ScratchMode::APPEND;
            const int descriptor = openExisting(path, append ? O_WRONLY | O_APPEND : O_RDONLY);
            return descriptor < 0 ? nullptr : streamOn(descriptor, append ? "ab" : "rb");
        }
        case ScratchMode::REWRITE: {
            int descriptor = openExisting(path, O_RDWR);
            if (descriptor < 0 && errno == ENOENT) {
                descriptor = ::open(path, O_RDWR | O_CREAT | O_EXCL | OPEN_FLAGS, 0666);
            }
            return descriptor < 0 ? nullptr : streamOn(descriptor, "r+b");
        }
        case ScratchMode::LOG: {
            int descriptor = openExisting(path, O_WRONLY | O_APPEND);
            // ELOOP: a link, or something that is no file of one name; ENXIO: a FIFO.
            if (descriptor < 0 && (errno == ENOENT || errno == ELOOP || errno == ENXIO)) {
                const Planted gone = errno == ENOENT ? Planted::NOTHING : removePlanted(path);
                if (removed != nullptr) {
                    *removed = gone;
                }
                descriptor =
                    ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | OPEN_FLAGS, 0666);
            }
            return descriptor < 0 ? nullptr : streamOn(descriptor, "a");
        }
    }
    errno = EINVAL;
    return nullptr;
}

FileHandle createScratchHandle(const char* path, Planted* removed) {
    if (removed != nullptr) {
        *removed = Planted::NOTHING;
    }
    constexpr int CREATE_FLAGS = O_RDWR | O_CREAT | O_EXCL | OPEN_FLAGS;
    int descriptor = ::open(path, CREATE_FLAGS, 0666);
    if (descriptor < 0 && errno == EEXIST && clearForCreate(path, removed)) {
        descriptor = ::open(path, CREATE_FLAGS, 0666);
    }
    return descriptor < 0 ? NO_FILE : descriptor;
}
