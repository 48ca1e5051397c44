// The run's lock on Windows: LockFileEx on the lock file.
//
// The file is opened without FILE_SHARE_DELETE, so no one can remove it while
// another run has it open: the name always leads to the file that is locked.
// The holder therefore lets the lock go first and then tries the removal,
// which fails harmlessly when another run has the file open meanwhile.
#include "update/run_lock.h"

#include <windows.h>

#include <string>

#include "base/scratch_file.h"

namespace {

const std::string& lockPath() {
    static const std::string& path = *new std::string(RUN_LOCK_FILE);
    return path;
}

bool lockFile(HANDLE file, DWORD flags) {
    OVERLAPPED whole{};
    return LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | flags, 0, 1, 0, &whole) != 0;
}

}  // namespace

bool RunLock::acquire(const std::function<void()>& onWait) {
    if (held()) {
        return true;
    }
    // OPEN_ALWAYS would create what a Linux link to nothing leads to under Wine.
    removeLinkToNothing(lockPath().c_str());
    HANDLE file = CreateFileA(lockPath().c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    bool locked = lockFile(file, LOCKFILE_FAIL_IMMEDIATELY);
    if (!locked && GetLastError() == ERROR_LOCK_VIOLATION) {
        if (onWait) {
            onWait();
        }
        locked = lockFile(file, 0);  // waits as long as the other run holds it
    }
    if (!locked) {
        CloseHandle(file);
        return false;
    }
    handle_ = reinterpret_cast<std::intptr_t>(file);
    return true;
}

void RunLock::release() {
    if (!held()) {
        return;
    }
    CloseHandle(reinterpret_cast<HANDLE>(handle_));  // lets the lock go
    handle_ = NO_HANDLE;
    removeOwnFile(lockPath().c_str());  // kept while another run has it open
}
