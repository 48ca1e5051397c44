// Whole-file replacement that a crash or a full disk never leaves half written: the one
// implementation the run, the signature state and the publisher share.
#pragma once

#include <string>
#include <string_view>

enum class ReplacedMode {
    AS_WRITTEN,   // the new file keeps the permissions it was created with
    KEEP_TARGET,  // the new file takes the permission bits of the regular file it replaces
};

enum class ReplaceFlush {
    NOW,        // the file and its folder are on the disk when the replace returns
    BY_CALLER,  // every process sees the old file or the new one whole at once, but
                // after a power cut target may be empty until the caller has flushed
                // the file system (flushFileSystemOf); POSIX flushes nothing here
};

// Puts the finished file at scratchPath in place of target: with NOW, flushes
// it to the disk, renames it over target (the commit point: target is the old
// file or the new one whole, also after a crash) and flushes target's folder
// so that the rename itself survives one; with BY_CALLER, on POSIX the rename
// alone (Windows, without a file-system flush for a normal user, flushes as NOW).
// False at the first step that fails, with error saying which (errno, or the
// last error on Windows, is that step's);
// scratchPath is left as it is when it was not renamed. A file system that
// cannot flush a folder at all is no failure.
bool replaceAtomically(const std::string& scratchPath, const std::string& target, ReplacedMode mode,
                       ReplaceFlush flush, std::string& error);

// Writes bytes to a scratch file beside path (path + DOWNLOAD_SCRATCH_SUFFIX,
// a name no manifest entry may take) and replaces path with it as
// replaceAtomically does. On any failure the scratch file is removed, path
// keeps its old content unless the rename was done, and false is returned;
// error then says what failed.
bool writeFileAtomically(const std::string& path, std::string_view bytes, std::string& error);
