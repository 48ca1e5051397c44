// Why a write failed on Windows: the system's error code, with a look at the path where one code
// stands for several causes.
#include "download/write_failure.h"

#include <windows.h>

#include <cstdlib>

#include "base/system_message.h"

namespace {

bool isSeparator(char c) {
    return c == '/' || c == '\\';
}

DWORD attributesOf(const std::string& path) {
    return GetFileAttributesA(path.c_str());
}

bool isFolder(const std::string& path) {
    const DWORD attributes = attributesOf(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// A file where one of path's folders should be ("game.pak/x.part" with game.pak a file).
bool fileInPlaceOfAFolder(const std::string& path) {
    for (std::size_t i = 1; i < path.size(); ++i) {
        if (!isSeparator(path[i]) || isSeparator(path[i - 1])) {
            continue;
        }
        const DWORD attributes = attributesOf(path.substr(0, i));
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            return false;  // a missing folder: nothing stands in the way
        }
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            return true;
        }
    }
    return false;
}

bool hasOverlongPart(const std::string& path) {
    std::size_t partLength = 0;
    for (char c : path) {
        partLength = isSeparator(c) ? 0 : partLength + 1;
        if (partLength > MAX_PATH - 5) {  // 255 characters a name on the usual file systems
            return true;
        }
    }
    return false;
}

// Whether another program holds target so that it cannot be replaced: it
// does not open for writing even with every kind of sharing allowed (a
// running program, a file opened without sharing), or it opens (the player
// may write it) yet the replacement was refused.
bool heldByAnotherProgram(const std::string& target) {
    HANDLE file = CreateFileA(target.c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
        return true;
    }
    const DWORD code = GetLastError();
    return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION;
}

WriteError classify(DWORD code, const std::string& path, bool replacing) {
    WriteError error;
    error.words = systemWords(code);
    switch (code) {
        case ERROR_ACCESS_DENIED:
            if (isFolder(path)) {
                error.failure = WriteFailure::FOLDER_IN_THE_WAY;
            } else if (replacing && heldByAnotherProgram(path)) {
                error.failure = WriteFailure::IN_USE;
            } else {
                error.failure = WriteFailure::ACCESS_DENIED;
            }
            break;
        case ERROR_WRITE_PROTECT:
            error.failure = WriteFailure::READ_ONLY_DISK;
            break;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            error.failure = WriteFailure::DISK_FULL;
            break;
        case ERROR_FILENAME_EXCED_RANGE:
            error.failure = WriteFailure::NAME_TOO_LONG;
            break;
        case ERROR_FILE_NOT_FOUND:  // what the C runtime's fopen reports for an overlong name
        case ERROR_PATH_NOT_FOUND:
        case ERROR_DIRECTORY:
        case ERROR_INVALID_NAME:
            if (fileInPlaceOfAFolder(path)) {
                error.failure = WriteFailure::NOT_A_FOLDER;
            } else if (hasOverlongPart(path) || path.size() >= MAX_PATH) {
                error.failure = WriteFailure::NAME_TOO_LONG;
            } else {
                error.failure = WriteFailure::IN_USE;
            }
            break;
        default:
            // ERROR_SHARING_VIOLATION, ERROR_LOCK_VIOLATION: held by the game.
            error.failure = WriteFailure::IN_USE;
            break;
    }
    return error;
}

}  // namespace

WriteError lastOpenFailure(const std::string& path) {
    // The C runtime keeps the system's code of the failed CreateFile here;
    // GetLastError may have moved on inside the runtime.
    return classify(static_cast<DWORD>(_doserrno), path, false);
}

WriteError lastReplaceFailure(const std::string& target) {
    return classify(GetLastError(), target, true);
}
