// The few file-system operations the update run needs beyond the C runtime's, one implementation
// per platform.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The length of the regular file at path as its open descriptor reports it;
// -1 when it cannot be opened or is not a regular file (a folder, a FIFO).
std::int64_t regularFileLength(const char* path);

// Why the updater must not write through the folders on the way to name, or
// nullptr when it may. A folder that is a link someone else made would take
// the writes out of the game folder: on POSIX a link owned neither by the
// user the updater runs as nor by root, on Windows any junction or link (the
// rename of an update cannot leave the volume there). A link of the player's
// own (a "data" folder on another disk) is followed. Missing folders are no
// reason: they are made.
// With memo, what the last call found stays there, and a name in the same
// folder as the last costs one look on POSIX: that folder, still the same one
// (device and inode), is reached through the same folders. After an answer
// of nullptr, memo->folder is name's own folder only when that folder was
// just found whole (never on Windows, which keeps no memo).
struct FolderMemo {
    std::string folder;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};
const char* folderLinkRefusal(const char* name, FolderMemo* memo = nullptr);

// Creates the missing folders of a relative name ("data/maps/a.pak" makes
// "data" and "data/maps"), at the platform's separators ("/" here; a "\" is
// part of a file name on POSIX). True when every parent
// folder exists afterwards; a name without a folder needs none. The folders
// this call made, outermost first, are added to created when it is given.
bool createParentFolders(const char* name, std::vector<std::string>* created = nullptr);

// Removes the folder at path when it is empty; never a file, never a link
// nor what it points to. False when nothing was removed.
bool removeEmptyFolder(const char* path);

// Puts source in place of target with target's permission bits (when target
// is a regular file), renamed in one step: every process sees the old file or
// the new one, never a mix, also after a kill. Nothing is flushed: the run
// flushes once with flushFileSystemOf. False when a step fails (source kept
// when it was not renamed), with errno saying why.
// When target's folder is on another file system than source (a game folder
// whose "data" is a link to another disk), source is copied to besideTarget
// (a scratch name in target's folder; nullptr: no copy), flushed, renamed
// over target, and source is removed.
bool replaceFile(const char* source, const char* target, const char* besideTarget = nullptr);

// Exchanges the files at two names in one step, where the file system can
// (Linux: ext4, xfs, btrfs, tmpfs): every process sees both names all the
// while, each holding one of the two files whole. False, nothing changed,
// where it cannot or a name is missing.
bool swapFiles(const char* first, const char* second);

// Asks the system to begin writing the file at path out to the disk, and
// returns without waiting for it (Linux: sync_file_range). Never follows a
// link, never waits on a FIFO. Whether the platform has such a call at all.
void beginWritingOut(const char* path);
bool canBeginWritingOut();

// Writes everything of the file system that holds the folder at path out to
// the disk (the file system's own flush, not one file's). False when it could not.
bool flushFileSystemOf(const char* folder);

// Deletes a file, never a folder. False when nothing was deleted.
bool removeFile(const char* path);
