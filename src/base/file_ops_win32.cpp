// The update run's file-system operations on Windows (ANSI names, as the C runtime's fopen).
#include "base/file_ops.h"

#include <windows.h>

#include <string>

#include "base/atomic_write.h"
#include "base/scratch_file.h"

namespace {

bool isSeparator(char c) {
    return c == '/' || c == '\\';
}

bool isFolder(const std::string& path) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

std::int64_t regularFileLength(const char* path) {
    // Without FILE_FLAG_BACKUP_SEMANTICS a folder does not open; a device
    // ("CON", a pipe) opens but is no disk file.
    HANDLE file = CreateFileA(path, FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return -1;
    }
    std::int64_t length = -1;
    LARGE_INTEGER size{};
    if (GetFileType(file) == FILE_TYPE_DISK && GetFileSizeEx(file, &size)) {
        length = size.QuadPart;
    }
    CloseHandle(file);
    return length;
}

const char* folderLinkRefusal(const char* name, FolderMemo* /*memo*/) {
    // Every folder is looked at each time: a look of its identity costs more here.
    const std::string path(name);
    for (std::size_t i = 1; i < path.size(); ++i) {
        if (!isSeparator(path[i]) || isSeparator(path[i - 1])) {
            continue;
        }
        // The link's own attributes: GetFileAttributes does not follow it.
        const DWORD attributes = GetFileAttributesA(path.substr(0, i).c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            return nullptr;  // made by the run, a folder of its own
        }
        if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            return "folder link";
        }
    }
    return nullptr;
}

bool createParentFolders(const char* name, std::vector<std::string>* created) {
    const std::string path(name);
    for (std::size_t i = 1; i < path.size(); ++i) {
        if (!isSeparator(path[i]) || isSeparator(path[i - 1])) {
            continue;  // "a//b": the folder was made at the first separator
        }
        const std::string folder = path.substr(0, i);
        if (CreateDirectoryA(folder.c_str(), nullptr)) {
            if (created != nullptr) {
                created->push_back(folder);
            }
        } else if (GetLastError() != ERROR_ALREADY_EXISTS) {
            return false;
        }
        if (!isFolder(folder)) {
            return false;
        }
    }
    return true;
}

// A move to another volume fails here like any other failed move.
bool replaceFile(const char* source, const char* target, const char* /*besideTarget*/) {
    std::string error;  // the caller reads why from the last error
    return replaceAtomically(source, target, ReplacedMode::KEEP_TARGET, ReplaceFlush::BY_CALLER,
                             error);
}

bool swapFiles(const char* /*first*/, const char* /*second*/) {
    return false;  // no such step on Windows: the caller renames one at a time
}

// Each replaced file is flushed as it is replaced: nothing to begin here.
void beginWritingOut(const char* /*path*/) {}

bool canBeginWritingOut() {
    return false;
}

bool flushFileSystemOf(const char* folder) {
    // Every replacement was flushed on its own (a volume flush needs an
    // administrator): there is nothing left to write out.
    return isFolder(folder);
}

bool removeFile(const char* path) {
    return removeOwnFile(path);  // a link goes, never what it leads to (Wine's DeleteFile follows)
}

bool removeEmptyFolder(const char* path) {
    // Only an empty folder goes. A junction or a link stays: Windows would
    // remove the link, but Wine removes the folder a Linux link leads to.
    const DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return false;
    }
    return RemoveDirectoryA(path) != 0;
}
