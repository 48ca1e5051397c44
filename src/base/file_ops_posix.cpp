// The update run's file-system operations on POSIX.
#include "base/file_ops.h"

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "base/atomic_write.h"
#include "base/unique_fd.h"

std::int64_t regularFileLength(const char* path) {
    const UniqueFd file(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat status {};
    if (!file.valid() || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return -1;
    }
    return static_cast<std::int64_t>(status.st_size);
}

namespace {

bool sameFolder(const struct stat& status, const FolderMemo& memo) {
    return S_ISDIR(status.st_mode) && static_cast<std::uint64_t>(status.st_dev) == memo.device &&
           static_cast<std::uint64_t>(status.st_ino) == memo.inode;
}

}  // namespace

const char* folderLinkRefusal(const char* name, FolderMemo* memo) {
    const std::string path(name);
    const std::size_t lastSeparator = path.rfind('/');
    // lstat resolves every folder above the last one: if any of them now led
    // elsewhere, the last would be another folder.
    if (memo != nullptr && lastSeparator != std::string::npos && !memo->folder.empty() &&
        memo->folder.compare(0, std::string::npos, path, 0, lastSeparator) == 0) {
        struct stat status {};
        if (::lstat(memo->folder.c_str(), &status) == 0 && sameFolder(status, *memo)) {
            return nullptr;
        }
    }
    if (memo != nullptr) {
        memo->folder.clear();  // it names only a folder found whole
    }
    static const uid_t self = ::geteuid();
    struct stat status {};
    std::size_t lastFolderEnd = 0;
    for (std::size_t i = 1; i < path.size(); ++i) {
        if (path[i] != '/' || path[i - 1] == '/') {
            continue;
        }
        if (::lstat(path.substr(0, i).c_str(), &status) != 0) {
            return nullptr;  // made by the run, a folder of its own
        }
        if (S_ISLNK(status.st_mode) && status.st_uid != self && status.st_uid != 0) {
            return "folder link of another user";
        }
        lastFolderEnd = i;
    }
    // Only a name's own folder, found a real one, is remembered.
    if (memo != nullptr && lastFolderEnd > 0 && lastFolderEnd == lastSeparator &&
        S_ISDIR(status.st_mode)) {
        memo->folder.assign(path, 0, lastFolderEnd);
        memo->device = static_cast<std::uint64_t>(status.st_dev);
        memo->inode = static_cast<std::uint64_t>(status.st_ino);
    }
    return nullptr;
}

bool createParentFolders(const char* name, std::vector<std::string>* created) {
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
        if (::mkdir(folder.c_str(), 0777) == 0) {
            if (created != nullptr) {
                created->push_back(folder);
            }
        } else if (errno != EEXIST) {
            return false;
        }
        struct stat status {};
        if (::stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
            return false;
        }
    }
    return true;
}

namespace {

// Copies source to copyPath (created or emptied) and flushes the copy. False
// with errno set when a step fails; a part of a copy is removed.
bool copyFlushed(const char* source, const char* copyPath) {
    UniqueFd input(::open(source, O_RDONLY | O_CLOEXEC));
    if (!input.valid()) {
        return false;
    }
    ::unlink(copyPath);  // a link goes, never what it leads to: the copy is a file of its own
    UniqueFd output(::open(copyPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!output.valid()) {
        return false;
    }
    static constexpr std::size_t COPY_BLOCK_BYTES = 256 * 1024;
    std::unique_ptr<char[]> block(new char[COPY_BLOCK_BYTES]);
    long long read = 0;
    while ((read = readFull(input.get(), block.get(), COPY_BLOCK_BYTES)) > 0) {
        if (!writeAll(output.get(), block.get(), static_cast<std::size_t>(read))) {
            break;
        }
    }
    if (read != 0 || ::fsync(output.get()) != 0 || !output.reset()) {
        const int failure = errno;
        ::unlink(copyPath);
        errno = failure;
        return false;
    }
    return true;
}

}  // namespace

bool replaceFile(const char* source, const char* target, const char* besideTarget) {
    // An update changes a file's bytes, not its permissions: the game's
    // executable stays executable. The caller reads why from errno.
    std::string error;
    if (replaceAtomically(source, target, ReplacedMode::KEEP_TARGET, ReplaceFlush::BY_CALLER,
                          error)) {
        return true;
    }
    if (errno != EXDEV || besideTarget == nullptr) {
        return false;
    }
    // The run's one flush covers the game folder's file system, not this one:
    // the copy is flushed now.
    if (!copyFlushed(source, besideTarget)) {
        return false;
    }
    if (!replaceAtomically(besideTarget, target, ReplacedMode::KEEP_TARGET, ReplaceFlush::NOW,
                           error)) {
        const int failure = errno;
        ::unlink(besideTarget);
        errno = failure;
        return false;
    }
    ::unlink(source);
    return true;
}

bool swapFiles(const char* first, const char* second) {
    return ::renameat2(AT_FDCWD, first, AT_FDCWD, second, RENAME_EXCHANGE) == 0;
}

void beginWritingOut(const char* path) {
    const UniqueFd file(::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.valid()) {
        ::sync_file_range(file.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    }
}

bool canBeginWritingOut() {
    return true;
}

bool flushFileSystemOf(const char* folder) {
    UniqueFd descriptor(::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // syncfs (Linux): one flush for every file the run replaced, not one per file.
    return descriptor.valid() && ::syncfs(descriptor.get()) == 0;
}

bool removeFile(const char* path) {
    return ::unlink(path) == 0;
}

bool removeEmptyFolder(const char* path) {
    // rmdir removes no link (ENOTDIR) and no folder that holds anything.
    return ::rmdir(path) == 0;
}
