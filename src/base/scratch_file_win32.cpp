// The updater's own files on Windows: FILE_FLAG_OPEN_REPARSE_POINT on every open, so that a
// symbolic link or a junction opens as itself and is seen, never followed; CREATE_NEW on
// every creation; the handle's own information for the number of names.
#include "base/scratch_file.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <string_view>

namespace {

// What the C runtime's fopen shares; deleting a file the updater holds open stays refused.
constexpr DWORD SHARING = FILE_SHARE_READ | FILE_SHARE_WRITE;

// Only the game folder's names are removed.
bool relative(const char* path) {
    return path[0] != '/' && path[0] != '\\' && !(path[0] != '\0' && path[1] == ':');
}

struct NameFacts {
    DWORD attributes = 0;
    DWORD names = 1;
    bool disk = true;
    std::int64_t bytes = 0;
};

// What stands at path, without following a link. False when nothing can be opened there.
bool factsOf(const char* path, NameFacts& facts) {
    HANDLE handle = CreateFileA(
        path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    BY_HANDLE_FILE_INFORMATION information{};
    const bool known = GetFileInformationByHandle(handle, &information) != 0;
    facts.disk = GetFileType(handle) == FILE_TYPE_DISK;
    CloseHandle(handle);
    // Wine shows a Linux link to a folder as a reparse point only here.
    const DWORD named = GetFileAttributesA(path);
    facts.attributes =
        information.dwFileAttributes | (named == INVALID_FILE_ATTRIBUTES ? 0 : named);
    facts.names = information.nNumberOfLinks;
    facts.bytes = static_cast<std::int64_t>(
        (static_cast<std::uint64_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow);
    return known || !facts.disk;
}

Planted plantedFrom(const NameFacts& facts) {
    if ((facts.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return Planted::LINK;
    }
    if (!facts.disk) {
        return Planted::SPECIAL;
    }
    if ((facts.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return Planted::NOTHING;
    }
    return facts.names > 1 ? Planted::HARD_LINK : Planted::NOTHING;
}

// Takes the name from whatever stands there by renaming an empty file of our
// own over it, then deletes that file. DeleteFile would do on Windows, but
// Wine follows a Linux link there and deletes the file it leads to.
// A name beside path for a file of the updater's own; no manifest entry may take it.
std::string fillerFor(const char* path) {
    return std::string(path) + ".rvk-validator";
}

bool replaceAndDelete(const char* path) {
    const std::string filler = fillerFor(path);
    HANDLE handle = CreateFileA(filler.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    CloseHandle(handle);
    if (!MoveFileExA(filler.c_str(), path, MOVEFILE_REPLACE_EXISTING)) {
        DeleteFileA(filler.c_str());
        return false;
    }
    return DeleteFileA(path) != 0;
}

// The failure of an open that found nothing to open.
bool nothingOpens(DWORD failure) {
    return failure == ERROR_FILE_NOT_FOUND || failure == ERROR_PATH_NOT_FOUND;
}

bool underWine();

// Removes the name at path, a link (a junction too) and never what it leads to.
bool removeName(const char* path, DWORD attributes) {
    if (replaceAndDelete(path)) {
        return true;
    }
    // Windows renames no file over a folder's entry: a junction or a link to a
    // folder goes with RemoveDirectory, which takes the link, not the folder.
    // Wine's RemoveDirectory (and delete-on-close) removes the folder a Linux
    // link leads to: there such a link cannot be removed, and stays.
    constexpr DWORD FOLDER_LINK = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
    if ((attributes & FOLDER_LINK) == FOLDER_LINK && !underWine()) {
        return RemoveDirectoryA(path) != 0;
    }
    return false;
}

// errno for the portable callers, and the system's own code where the C
// runtime keeps it after a failed open (_doserrno), for the words of the box.
void setErrnoFromLastError() {
    const DWORD code = GetLastError();
    _doserrno = static_cast<unsigned long>(code);
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            errno = ENOENT;
            break;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            errno = EEXIST;
            break;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            errno = ENOSPC;
            break;
        case ERROR_WRITE_PROTECT:
            errno = EROFS;
            break;
        case ERROR_FILENAME_EXCED_RANGE:
            errno = ENAMETOOLONG;
            break;
        default:
            errno = EACCES;  // also a sharing violation: the file is in use
            break;
    }
}

// The stream on a handle just opened; the handle is closed on every failure.
std::FILE* streamOn(HANDLE handle, int descriptorFlags, const char* streamMode) {
    const int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(handle), descriptorFlags);
    if (descriptor < 0) {
        CloseHandle(handle);
        errno = EMFILE;
        return nullptr;
    }
    std::FILE* stream = _fdopen(descriptor, streamMode);
    if (stream == nullptr) {
        const int failure = errno;
        _close(descriptor);  // closes the handle too
        errno = failure;
    }
    return stream;
}

// The regular file of one name at path; INVALID_HANDLE_VALUE with errno
// (EACCES for a link, a device or a file with another name).
HANDLE openExisting(const char* path, DWORD access) {
    HANDLE handle = CreateFileA(path, access, SHARING, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        setErrnoFromLastError();
        return handle;
    }
    BY_HANDLE_FILE_INFORMATION information{};
    if (GetFileType(handle) != FILE_TYPE_DISK ||
        !GetFileInformationByHandle(handle, &information) ||
        (information.dwFileAttributes &
         (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
        information.nNumberOfLinks != 1) {
        CloseHandle(handle);
        errno = EACCES;
        return INVALID_HANDLE_VALUE;
    }
    return handle;
}

HANDLE createExclusive(const char* path, DWORD access) {
    HANDLE handle = CreateFileA(path, access, SHARING, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        setErrnoFromLastError();
    }
    return handle;
}

// A new file at path after whatever stood there is removed (told in removed
// when planted, a regular file too when everything goes).
HANDLE createNew(const char* path, DWORD access, bool anything, Planted* removed) {
    HANDLE handle = createExclusive(path, access);
    if (handle != INVALID_HANDLE_VALUE || errno != EEXIST) {
        return handle;
    }
    if (!relative(path)) {
        errno = EACCES;
        return INVALID_HANDLE_VALUE;
    }
    NameFacts facts;
    if (!factsOf(path, facts)) {
        // The name is taken, yet nothing opens there: under Wine a Linux link
        // to nothing (Wine opens what a link leads to). It goes like any link.
        const DWORD failure = GetLastError();
        if (!nothingOpens(failure) || !replaceAndDelete(path)) {
            errno = EACCES;
            return INVALID_HANDLE_VALUE;
        }
        if (removed != nullptr) {
            *removed = Planted::LINK;
        }
        return createExclusive(path, access);
    }
    const Planted planted = plantedFrom(facts);
    const bool folder =
        (facts.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && planted == Planted::NOTHING;
    if (folder) {
        errno = EISDIR;
        _doserrno = ERROR_ACCESS_DENIED;  // what CreateFile says of a folder in the way
        return INVALID_HANDLE_VALUE;
    }
    if ((planted == Planted::NOTHING && !anything) || !removeName(path, facts.attributes)) {
        errno = EACCES;
        return INVALID_HANDLE_VALUE;
    }
    if (removed != nullptr) {
        *removed = planted;
    }
    return createExclusive(path, access);
}

// Wine follows a Linux link inside the game folder on its own and shows it as
// the file it leads to: FILE_FLAG_OPEN_REPARSE_POINT changes nothing there,
// and no call tells the link from a file. So under Wine an existing file is
// never opened for writing by its name.
bool underWine() {
    static const bool wine = [] {
        HMODULE ntdll = GetModuleHandleA("ntdll.dll");
        return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
    }();
    return wine;
}

// Whether bytes begin as a daily log does: an entry's line break (CR CR LF
// in text mode, CR LF from a Linux build) and "YYYY-Mon-DD.". Under Wine a
// link at the log's name cannot be told from the log: whatever the link
// leads to (a player's file outside) is copied only when it is a log.
bool startsLikeDailyLog(const char* bytes, std::size_t length) {
    std::string_view text(bytes, length);
    if (text.substr(0, 3) == "\r\r\n") {
        text.remove_prefix(3);
    } else if (text.substr(0, 2) == "\r\n") {
        text.remove_prefix(2);
    } else {
        return false;
    }
    const auto digits = [&](std::size_t at, std::size_t count) {
        for (std::size_t i = at; i < at + count; ++i) {
            if (i >= text.size() || text[i] < '0' || text[i] > '9') {
                return false;
            }
        }
        return true;
    };
    const auto letter = [&](std::size_t at) {
        return at < text.size() &&
               ((text[at] >= 'A' && text[at] <= 'Z') || (text[at] >= 'a' && text[at] <= 'z'));
    };
    return digits(0, 4) && text.size() > 11 && text[4] == '-' && letter(5) && letter(6) &&
           letter(7) && text[8] == '-' && digits(9, 2) && text[11] == '.';
}

// The bytes of the file at path copied into a new file of the updater's own
// that then takes path's name (a link there is replaced, never written
// through); the new file's handle, open for writing at its end. A file longer
// than maxCopyBytes is not copied: the new file starts empty (a link to a huge
// file must not fill the disk); so does one that is not a daily log when
// logOnly says so. INVALID_HANDLE_VALUE with errno when a step fails (nothing
// changed then).
HANDLE copyIntoOwnFile(const char* path, DWORD access, long long maxCopyBytes, bool logOnly) {
    HANDLE source = openExisting(path, GENERIC_READ);
    if (source == INVALID_HANDLE_VALUE) {
        return source;
    }
    LARGE_INTEGER length{};
    const bool small = GetFileSizeEx(source, &length) && length.QuadPart <= maxCopyBytes;
    const std::string filler = fillerFor(path);
    // Shared for deleting: it is renamed while open, so that its name never
    // leads to anything but this file while the updater writes.
    HANDLE copy =
        CreateFileA(filler.c_str(), access | GENERIC_WRITE, SHARING | FILE_SHARE_DELETE, nullptr,
                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (copy == INVALID_HANDLE_VALUE) {
        setErrnoFromLastError();
        CloseHandle(source);
        return copy;
    }
    static constexpr DWORD COPY_BLOCK_BYTES = 1 << 20;
    std::unique_ptr<char[]> block(new (std::nothrow) char[COPY_BLOCK_BYTES]);
    bool copied = block != nullptr;
    bool first = true;
    for (DWORD got = 0; copied && small;) {
        copied = ReadFile(source, block.get(), COPY_BLOCK_BYTES, &got, nullptr) != 0;
        if (!copied || got == 0) {
            break;
        }
        if (first && logOnly && !startsLikeDailyLog(block.get(), got)) {
            break;  // the new log starts empty
        }
        first = false;
        DWORD wrote = 0;
        copied = WriteFile(copy, block.get(), got, &wrote, nullptr) != 0 && wrote == got;
    }
    CloseHandle(source);
    if (!copied || !MoveFileExA(filler.c_str(), path, MOVEFILE_REPLACE_EXISTING)) {
        setErrnoFromLastError();
        CloseHandle(copy);
        DeleteFileA(filler.c_str());  // a file made here: no link to follow
        return INVALID_HANDLE_VALUE;
    }
    return copy;
}

// The regular file at path for writing at its end: in place on Windows, a
// copy of it under Wine.
HANDLE openForAppend(const char* path, DWORD access, long long maxCopyBytes, bool logOnly) {
    return underWine() ? copyIntoOwnFile(path, access, maxCopyBytes, logOnly)
                       : openExisting(path, access);
}

// A day's log takes far less (one run logs at most about a thousand lines);
// under Wine a longer one is begun anew rather than copied at every entry.
constexpr long long LOG_COPY_MAX_BYTES = 4 << 20;

}  // namespace

Planted removePlanted(const char* path, std::int64_t* fileBytes) {
    if (fileBytes != nullptr) {
        *fileBytes = -1;
    }
    NameFacts facts;
    if (!relative(path) || !factsOf(path, facts)) {
        return Planted::NOTHING;
    }
    const Planted planted = plantedFrom(facts);
    if (fileBytes != nullptr && planted == Planted::NOTHING &&
        (facts.attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        *fileBytes = facts.bytes;
    }
    return planted != Planted::NOTHING && removeName(path, facts.attributes) ? planted
                                                                             : Planted::NOTHING;
}

bool removeOwnFile(const char* path) {
    const DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES ||
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ==
            FILE_ATTRIBUTE_DIRECTORY) {
        return false;  // nothing there, or a folder
    }
    return removeName(path, attributes);
}

bool removeLinkToNothing(const char* path) {
    if (!relative(path)) {
        return false;
    }
    HANDLE probe = CreateFileA(path, FILE_READ_ATTRIBUTES, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (probe != INVALID_HANDLE_VALUE) {
        CloseHandle(probe);  // nothing was there: the name is free again
        DeleteFileA(path);
        return false;
    }
    NameFacts facts;
    return GetLastError() == ERROR_FILE_EXISTS && !factsOf(path, facts) &&
           nothingOpens(GetLastError()) && replaceAndDelete(path);
}

std::FILE* openScratchFile(const char* path, ScratchMode mode, Planted* removed) {
    if (removed != nullptr) {
        *removed = Planted::NOTHING;
    }
    switch (mode) {
        case ScratchMode::CREATE: {
            HANDLE handle = createNew(path, GENERIC_WRITE, true, removed);
            return handle == INVALID_HANDLE_VALUE ? nullptr : streamOn(handle, _O_BINARY, "wb");
        }
        case ScratchMode::APPEND: {
            // The caller bounds a part by its entry's size: it is copied whole.
            HANDLE handle = openForAppend(path, GENERIC_WRITE, LLONG_MAX, false);
            return handle == INVALID_HANDLE_VALUE ? nullptr
                                                  : streamOn(handle, _O_BINARY | _O_APPEND, "ab");
        }
        case ScratchMode::READ: {
            HANDLE handle = openExisting(path, GENERIC_READ);
            return handle == INVALID_HANDLE_VALUE ? nullptr
                                                  : streamOn(handle, _O_BINARY | _O_RDONLY, "rb");
        }
        case ScratchMode::REWRITE: {
            HANDLE handle = openExisting(path, GENERIC_READ | GENERIC_WRITE);
            if (handle == INVALID_HANDLE_VALUE && errno == ENOENT) {
                // Nothing there, or under Wine a link to nothing: that one goes.
                handle = createNew(path, GENERIC_READ | GENERIC_WRITE, false, nullptr);
            }
            return handle == INVALID_HANDLE_VALUE ? nullptr : streamOn(handle, _O_BINARY, "r+b");
        }
        case ScratchMode::LOG: {
            HANDLE handle = openForAppend(path, GENERIC_WRITE, LOG_COPY_MAX_BYTES, true);
            if (handle == INVALID_HANDLE_VALUE && (errno == ENOENT || errno == EACCES)) {
                // EACCES: something planted (removed now), or a file in use (the create fails too).
                handle = createNew(path, GENERIC_WRITE, false, removed);
            }
            return handle == INVALID_HANDLE_VALUE ? nullptr
                                                  : streamOn(handle, _O_TEXT | _O_APPEND, "a");
        }
    }
    errno = EINVAL;
    return nullptr;
}

FileHandle createScratchHandle(const char* path, Planted* removed) {
    if (removed != nullptr) {
        *removed = Planted::NOTHING;
    }
    HANDLE handle = createNew(path, GENERIC_READ | GENERIC_WRITE, true, removed);
    return handle == INVALID_HANDLE_VALUE ? NO_FILE : reinterpret_cast<FileHandle>(handle);
}
