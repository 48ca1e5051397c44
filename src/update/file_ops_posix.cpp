// The update run's file-system operations on POSIX.
#include "update/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "update/atomic_write.h"
#include "update/unique_fd.h"

std::int64_t regularFileLength(const char* path) {
    const UniqueFd file(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat status {};
    if (!file.valid() || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return -1;
    }
    return static_cast<std::int64_t>(status.st_size);
}

bool createParentFolders(const char* name) {
    std::string path(name);
    // Most names share their folder with the entry before: one look settles it.
    if (const std::size_t last = path.rfind('/'); last != std::string::npos && last > 0) {
        struct stat status {};
        if (::stat(path.substr(0, last).c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
            return true;
        }
    }
    for (std::size_t i = 1; i < path.size(); ++i) {
        if (path[i] != '/') {
            continue;
        }
        if (path[i - 1] == '/') {
            continue;  // "a//b": the folder was made at the first separator
        }
        std::string folder = path.substr(0, i);
        if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
            return false;
        }
        struct stat status {};
        if (::stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
            return false;
        }
    }
    return true;
}

bool replaceFile(const char* source, const char* target) {
    // An update changes a file's bytes, not its permissions: the game's
    // executable stays executable.
    return replaceAtomically(source, target, ReplacedMode::KEEP_TARGET, ReplaceFlush::BY_CALLER);
}

bool flushFileSystemOf(const char* folder) {
    UniqueFd descriptor(::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // syncfs (Linux): one flush for every file the run replaced, not one per file.
    return descriptor.valid() && ::syncfs(descriptor.get()) == 0;
}

bool removeFile(const char* path) {
    return ::unlink(path) == 0;
}
