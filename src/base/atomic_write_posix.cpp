// Atomic replacement on POSIX: fsync of the file, rename(2), fsync of the folder (or the rename
// alone, flushed later by the caller).
#include "base/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/scratch_file.h"
#include "base/unique_fd.h"

namespace {

// Says why in error; errno stays what the failed call set (replaceFile's callers read it).
bool fail(std::string& error, const std::string& what) {
    const int code = errno;
    error = what + ": " + errnoText();
    errno = code;
    return false;
}

// Some file systems refuse fsync on a folder; there the rename is as durable as it gets.
bool folderFlushUnsupported() {
    return errno == EINVAL || errno == ENOTSUP;
}

// The steps after the bytes are written, on the scratch file's open descriptor.
bool commit(UniqueFd& scratch, const std::string& scratchPath, const std::string& target,
            std::string& error) {
    // Without the flush a crash after the rename may leave an empty file under target.
    if (::fsync(scratch.get()) != 0) {
        return fail(error, "cannot flush " + scratchPath);
    }
    if (!scratch.reset()) {
        return fail(error, "cannot close " + scratchPath);
    }
    if (std::rename(scratchPath.c_str(), target.c_str()) != 0) {
        return fail(error, "cannot rename " + scratchPath + " to " + target);
    }
    if (!syncDirectory(folderOf(target)) && !folderFlushUnsupported()) {
        return fail(error, "cannot flush the folder of " + target);
    }
    return true;
}

// The rename without any flush. The scratch file is opened only to take the
// permissions of a target that is there: a new file costs a stat and a rename.
// A target that is a link is replaced itself, and lends no permissions.
bool renameUnflushed(const std::string& scratchPath, const std::string& target, ReplacedMode mode,
                     std::string& error) {
    struct stat old {};
    if (mode == ReplacedMode::KEEP_TARGET && ::lstat(target.c_str(), &old) == 0 &&
        S_ISREG(old.st_mode)) {
        UniqueFd scratch(::open(scratchPath.c_str(), O_RDONLY | O_CLOEXEC));
        if (!scratch.valid()) {
            return fail(error, "cannot open " + scratchPath);
        }
        if (::fchmod(scratch.get(), old.st_mode & 07777) != 0) {
            return fail(error, "cannot give " + scratchPath + " the permissions of " + target);
        }
    }
    if (std::rename(scratchPath.c_str(), target.c_str()) != 0) {
        return fail(error, "cannot rename " + scratchPath + " to " + target);
    }
    return true;
}

}  // namespace

bool replaceAtomically(const std::string& scratchPath, const std::string& target, ReplacedMode mode,
                       ReplaceFlush flush, std::string& error) {
    if (flush == ReplaceFlush::BY_CALLER) {
        return renameUnflushed(scratchPath, target, mode, error);
    }
    UniqueFd scratch(::open(scratchPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!scratch.valid()) {
        return fail(error, "cannot open " + scratchPath);
    }
    struct stat old {};
    if (mode == ReplacedMode::KEEP_TARGET && ::lstat(target.c_str(), &old) == 0 &&
        S_ISREG(old.st_mode) && ::fchmod(scratch.get(), old.st_mode & 07777) != 0) {
        return fail(error, "cannot give " + scratchPath + " the permissions of " + target);
    }
    return commit(scratch, scratchPath, target, error);
}

bool writeFileAtomically(const std::string& path, std::string_view bytes, std::string& error) {
    const std::string scratchPath = path + std::string(DOWNLOAD_SCRATCH_SUFFIX);
    // Whatever stands at the scratch name goes first (a link, never what it
    // leads to): the bytes go only into a file made here.
    ::unlink(scratchPath.c_str());
    UniqueFd scratch(
        ::open(scratchPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!scratch.valid()) {
        return fail(error, "cannot create " + scratchPath);
    }
    bool done = writeAll(scratch.get(), bytes.data(), bytes.size())
                    ? commit(scratch, scratchPath, path, error)
                    : fail(error, "cannot write " + scratchPath);
    if (!done) {
        const int savedErrno = errno;
        ::unlink(scratchPath.c_str());  // gone already when the rename was done
        errno = savedErrno;
    }
    return done;
}
