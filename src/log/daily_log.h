// The daily log: timestamped entries appended to "<YYYY-Mon-DD>.log" in the working directory.
#pragma once

#include <ctime>
#include <string>

// Appends "\r\n<timestamp> - <message>" to the log of the local date. Never
// fails visibly: a log that cannot be opened or written loses the entry.
// Month names are always "Jan" to "Dec", whatever the process's locale.
// Called from the update run's thread only.
void logMessage(std::string message);

// The clock logMessage reads; tests inject one. nullptr restores std::time.
using LogClock = std::time_t (*)();
void setLogClock(LogClock clock);
