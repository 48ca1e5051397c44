// The run's two hand-overs: a transfer to the download worker, and an entry's failure to the log.
#pragma once

#include <cstddef>
#include <string>

// Has the download worker fetch currentUrl into currentDownloadPath and
// returns when it has finished (downloadDone, acquire). The worker is one
// thread, started at the first transfer and kept for the process. False, at
// once, when that thread could not be started: nothing was fetched. One
// caller at a time (the run's thread).
bool fetchCurrentFile();

// How many entries' failures one run logs: a manifest of 200,000 bad lines
// must not add megabytes to the day's log at every start.
inline constexpr std::size_t ENTRY_LOG_LIMIT = 1000;

// Logs "<what>:  Error updating <name>", the name made safe for the log and
// cut short (shortLogName). Past ENTRY_LOG_LIMIT calls since startEntryLog it
// logs "Further errors of this run are not logged" once, then nothing.
void logForEntry(const char* what, const std::string& name);
// Starts the count of logForEntry; the run calls it first.
void startEntryLog();
