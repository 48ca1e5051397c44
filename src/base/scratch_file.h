// The updater's own files in the game folder (scratch files, the manifest, the log, the lock)
// opened so that nothing planted at their names is ever written or read through.
//
// Anyone who can make a link in the game folder could otherwise have the updater
// write outside it: a symbolic link (or a Windows junction) at "temp" sends the
// inflated bytes wherever it leads, and a second name of another file (a hard
// link) at a scratch name shares that file's bytes. So a name the updater
// owns is opened only when it is a regular file with one name, never through
// a link; anything else standing there is removed (the name itself, never what
// it leads to) and a new file is created exclusively in its place. A folder
// is never removed: the open fails on it as before.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string_view>

#include "base/file_reader.h"  // FileHandle, NO_FILE

// Suffix of the scratch file a transfer or an atomic write makes beside its target.
inline constexpr std::string_view DOWNLOAD_SCRATCH_SUFFIX = ".rvk-download";

// What stood at a name that the updater owns, when it was not a regular file of one name.
enum class Planted {
    NOTHING,    // nothing there, a regular file of one name, or a folder
    LINK,       // a symbolic link (on Windows any reparse point: a junction, a mount point)
    HARD_LINK,  // a regular file with another name too
    SPECIAL,    // a FIFO, a socket, a device
};

// The log's words for what was removed: "link", "hard link", "special file".
const char* plantedText(Planted planted);

// Removes what stands at path when it is planted (see Planted), the name
// itself and never what a link leads to; only a relative name. What was
// removed; NOTHING when nothing was (nothing planted, or it could not be removed).
// With fileBytes, the length of the regular file of one name that stays there,
// else -1 (nothing, a folder, or whatever stood there): one look for both.
Planted removePlanted(const char* path, std::int64_t* fileBytes = nullptr);

// Deletes the file or link at path, never what a link leads to and never a
// folder. False when nothing was deleted. (Wine deletes the file a Linux link
// leads to at DeleteFile, and the folder at RemoveDirectory: on Windows the
// name is first taken by an empty file of the updater's own, renamed over it.
// Wine renames no file over a Linux link to a folder: under Wine that stays.)
bool removeOwnFile(const char* path);

// Removes what takes the name path but opens as nothing: under Wine a Linux
// link to nothing, which CREATE_NEW finds and OPEN_ALWAYS would create the
// target of. True when one was removed; always false on POSIX, where lstat
// sees every link and O_EXCL never follows one.
bool removeLinkToNothing(const char* path);

enum class ScratchMode {
    CREATE,   // a new empty file: whatever stood at the name is removed first, even a regular file
    REWRITE,  // the regular file there written from its start (not emptied), else a new one
    APPEND,   // the regular file there, written at its end
    READ,     // the regular file there, read
    LOG,      // text appended to the regular file there, else a new one (a planted thing removed);
              // under Wine, which shows a Linux link as its file, only to one that begins as a
              // daily log: anything else there is replaced by a new one
};

// Opens path as mode says, binary (LOG: text). A link is never followed and
// a file with another name never opened. CREATE removes what stands at the
// name, and LOG what is planted there (told in removed, when given); the other
// modes remove nothing and fail on anything but a regular file of one name.
// Only a relative name (the game folder's) is ever removed: an absolute path
// (a device the tests write to) fails where a removal would be needed.
// nullptr with errno set when the file cannot be opened so (EISDIR for a
// folder, ELOOP on POSIX and EACCES on Windows for a planted thing).
std::FILE* openScratchFile(const char* path, ScratchMode mode, Planted* removed = nullptr);

// A new empty file at path by CREATE's rules (whatever stood at the name removed
// first, told in removed; never opened through a link), as a handle open for
// reading and writing by offset (readFileAt, writeFileAt of base/file_writer.h),
// closed with closeWrittenFile. NO_FILE with errno set as openScratchFile's.
FileHandle createScratchHandle(const char* path, Planted* removed = nullptr);
