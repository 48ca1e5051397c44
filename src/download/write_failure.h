// Why a file could not be created or put in place, from the platform's own report of the failed
// call.
#pragma once

#include <string>

enum class WriteFailure {
    IN_USE,             // another program holds it, or a cause the system does not tell apart
    ACCESS_DENIED,      // the player may not change the file or its folder
    NAME_TOO_LONG,      // the name (or the whole path) is longer than the system takes
    NOT_A_FOLDER,       // a file stands where one of its folders should be
    FOLDER_IN_THE_WAY,  // a folder has the file's name
    DISK_FULL,
    READ_ONLY_DISK,
};

struct WriteError {
    WriteFailure failure = WriteFailure::IN_USE;
    std::string words;  // the system's own text, for the log ("Permission denied", "Access denied")
};

// Why the C runtime's fopen of path for writing has just failed: errno on
// POSIX, the system's code that the runtime kept on Windows. Call it at once
// after the failure, on the same thread.
WriteError lastOpenFailure(const std::string& path);

// Why replaceFile onto target has just failed: errno on POSIX, GetLastError
// on Windows, where a refusal to replace a file another program holds open
// (which the system also calls "access denied") is told apart from a file or
// folder the player may not change. Call it at once after the failure.
WriteError lastReplaceFailure(const std::string& target);
