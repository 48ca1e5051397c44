// The daily log: timestamped entries appended to "<YYYY-Mon-DD>.log" in the working directory.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "base/scratch_file.h"

// Appends "\r\n<timestamp> - <message>" to the log of the local date. Never
// fails visibly: a log that cannot be opened or written loses the entry.
// Month names are always "Jan" to "Dec", whatever the process's locale.
// Called from the update run's thread only.
void logMessage(const std::string& message);

// "Removed a planted link: NAME" (or "hard link", "special file"): the entry
// for something planted at one of the updater's own names, removed unfollowed.
std::string plantedRemovedText(Planted planted, std::string_view name);

// Removes what is planted at path (see removePlanted) and logs it. True when
// something was removed.
bool removePlantedAndLog(const std::string& path);

// The clock logMessage reads; tests inject one. nullptr restores std::time.
using LogClock = std::time_t (*)();
void setLogClock(LogClock clock);
