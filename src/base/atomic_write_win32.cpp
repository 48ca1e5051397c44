// Atomic replacement on Windows: FlushFileBuffers of the file, then MoveFileExA with
// write-through (the rename is on the disk when it returns; there is no folder to flush).
#include "base/atomic_write.h"

#include <windows.h>

#include <algorithm>
#include <string>

#include "base/scratch_file.h"
#include "base/system_message.h"

namespace {

// Says why in error; the last error stays what the failed call set (the write-failure
// reasons of the run read it).
bool fail(std::string& error, const std::string& what) {
    const DWORD code = GetLastError();
    error = what + ": " + systemWords(code);
    SetLastError(code);
    return false;
}

struct HandleClose {
    HANDLE handle;
    ~HandleClose() {
        if (handle != INVALID_HANDLE_VALUE) {
            CloseHandle(handle);
        }
    }
    // Closes now; false when the close reports an error.
    bool close() {
        HANDLE closing = handle;
        handle = INVALID_HANDLE_VALUE;
        return CloseHandle(closing) != 0;
    }
};

// The steps after the bytes are written, on the scratch file's open handle.
bool commit(HandleClose& scratch, const std::string& scratchPath, const std::string& target,
            std::string& error) {
    // Without the flush a crash after the rename may leave an empty file under target.
    if (!FlushFileBuffers(scratch.handle)) {
        return fail(error, "cannot flush " + scratchPath);
    }
    if (!scratch.close()) {
        return fail(error, "cannot close " + scratchPath);
    }
    // A target that another process holds open (the running game) fails here
    // with a sharing violation: it stays whole, and so does the scratch file.
    if (!MoveFileExA(scratchPath.c_str(), target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return fail(error, "cannot rename " + scratchPath + " to " + target);
    }
    return true;
}

}  // namespace

// Windows files carry no permission bits to keep: the new file takes the
// folder's inherited access rules, as the old one did, so mode changes nothing.
// A flush left to the caller is done here all the same: flushing a whole
// volume takes an administrator, so each file is flushed on its own.
bool replaceAtomically(const std::string& scratchPath, const std::string& target, ReplacedMode,
                       ReplaceFlush, std::string& error) {
    HandleClose scratch{CreateFileA(scratchPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (scratch.handle == INVALID_HANDLE_VALUE) {
        return fail(error, "cannot open " + scratchPath);
    }
    return commit(scratch, scratchPath, target, error);
}

bool writeFileAtomically(const std::string& path, std::string_view bytes, std::string& error) {
    const std::string scratchPath = path + std::string(DOWNLOAD_SCRATCH_SUFFIX);
    // Whatever stands at the scratch name goes first (a link, never what it
    // leads to): the bytes go only into a file made here.
    removeOwnFile(scratchPath.c_str());
    HandleClose scratch{CreateFileA(scratchPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)};
    if (scratch.handle == INVALID_HANDLE_VALUE) {
        return fail(error, "cannot create " + scratchPath);
    }
    bool written = true;
    for (std::size_t done = 0; written && done < bytes.size();) {
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
        DWORD wrote = 0;
        written =
            WriteFile(scratch.handle, bytes.data() + done, want, &wrote, nullptr) && wrote > 0;
        done += wrote;
    }
    const bool done = written ? commit(scratch, scratchPath, path, error)
                              : fail(error, "cannot write " + scratchPath);
    if (!done) {
        const DWORD savedError = GetLastError();
        if (scratch.handle != INVALID_HANDLE_VALUE) {
            scratch.close();
        }
        removeOwnFile(scratchPath.c_str());  // gone already when the rename was done
        SetLastError(savedError);
    }
    return done;
}
