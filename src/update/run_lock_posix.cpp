// The run's lock on POSIX: flock(2) on the lock file.
//
// Removing the file as the lock is let go races with a run that opened it
// before: that run then wakes up holding a lock on a file no name leads to,
// while a third run may have created and locked a new one. So a lock only
// counts once the name still refers to the locked file (same device and
// inode); otherwise it is taken again under the new file.
#include "update/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

const std::string& lockPath() {
    static const std::string& path = *new std::string(RUN_LOCK_FILE);
    return path;
}

bool lockBlocking(int descriptor) {
    while (::flock(descriptor, LOCK_EX) != 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

bool nameStillLeadsTo(int descriptor) {
    struct stat locked {};
    struct stat named {};
    return ::fstat(descriptor, &locked) == 0 && ::lstat(lockPath().c_str(), &named) == 0 &&
           locked.st_dev == named.st_dev && locked.st_ino == named.st_ino;
}

}  // namespace

bool RunLock::acquire(const std::function<void()>& onWait) {
    if (held()) {
        return true;
    }
    bool waited = false;
    for (;;) {
        int descriptor =
            ::open(lockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (descriptor < 0) {
            return false;
        }
        bool locked = ::flock(descriptor, LOCK_EX | LOCK_NB) == 0;
        if (!locked && errno == EWOULDBLOCK) {
            if (!waited && onWait) {
                onWait();
            }
            waited = true;
            locked = lockBlocking(descriptor);
        }
        if (!locked) {
            ::close(descriptor);
            return false;
        }
        if (nameStillLeadsTo(descriptor)) {
            handle_ = descriptor;
            return true;
        }
        ::close(descriptor);
    }
}

void RunLock::release() {
    if (!held()) {
        return;
    }
    // Removed while still locked: whoever opens the name next gets a new file.
    ::unlink(lockPath().c_str());
    ::close(static_cast<int>(handle_));
    handle_ = NO_HANDLE;
}
