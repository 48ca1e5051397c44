// Which names from the manifest the updater will touch: only plain relative paths inside the game
// folder.
#pragma once

#include <string>
#include <string_view>

#include "base/scratch_file.h"

// Suffix of the file that keeps a cut scratch file's validator, for a resume.
inline constexpr std::string_view DOWNLOAD_VALIDATOR_SUFFIX = ".rvk-validator";
// The piece index of the stream "<name>" is served as "<name>" + this suffix.
inline constexpr std::string_view PIECE_INDEX_SUFFIX = ".rvk-pieces";
// The file in which a signed install keeps the highest manifest sequence it accepted.
inline constexpr std::string_view SEQUENCE_STATE_FILE = "update.seq";
// The file in which a run keeps what its local check found, for the next start.
inline constexpr std::string_view CHECK_RECORD_FILE = "update.rvk-state";
// The lock file of one run per game folder (RunLock), in the game folder itself.
inline constexpr std::string_view RUN_LOCK_FILE = "update.lock";

// The updater's own file beside the entry's file: its name and suffix (one of
// the suffixes above, or DOWNLOAD_SCRATCH_SUFFIX). The empty name names no
// file, and neither does this: nothing can be created there.
std::string entryScratchPath(const std::string& name, std::string_view suffix);

// nullptr when the updater may fetch, read, write and replace the file of this
// name; otherwise a short reason for the log ("absolute path", ...). Refused:
// absolute names, drive letters, a ".." or "." component (with "/" or "\" as
// the separator), NUL and other control characters, names of a folder (ending
// in a separator or "."), the updater's own working files (the manifest and its
// signature, "temp", daily logs, the sequence state, the run's lock file, the
// check record) also as the first folder of a name (under Windows rules in any case), and any component ending in DOWNLOAD_SCRATCH_SUFFIX,
// DOWNLOAD_VALIDATOR_SUFFIX or PIECE_INDEX_SUFFIX (under Windows rules in any case
// too: "a.RVK-DOWNLOAD" is the scratch file of "a" there). The empty name is accepted
// here: it names no file, and the run handles it as a file that cannot be
// created.
//
// Windows rules refuse as well what a Windows folder cannot hold or would
// take for another file: the characters < > : " | ? *, the device names
// (CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9, in any case, also with an
// extension, in any folder) and a component ending in a dot or a space
// (Windows drops those, so "a." would be "a"), and a name that is not
// well-formed UTF-8 (update.dat's names are UTF-8, and Windows names are
// Unicode). POSIX rules hold those names as they are.
//
// WINDOWS_ANSI is a Windows that takes the ANSI calls' names in a code page
// other than UTF-8 (older than Windows 10 version 1903, where the program's
// manifest cannot ask for UTF-8): it refuses as well every name outside
// ASCII, which would reach the file system as other characters.
enum class NameRules { POSIX, WINDOWS, WINDOWS_ANSI };

// Whether a and b are one name where the case of ASCII letters does not count,
// as Windows finds "UPDATE.DAT" where "update.dat" is.
bool sameNameIgnoringCase(std::string_view a, std::string_view b);
// The rules of the platform this build is for (one definition per platform).
NameRules platformNameRules();
const char* entryNameRefusal(std::string_view name, NameRules rules = platformNameRules());
