// The run's two hand-overs: a transfer to the download worker, and an entry's failure to the log.
#pragma once

#include <string>

// Has a worker fetch currentUrl into currentDownloadPath and returns when it
// has finished (downloadDone, acquire). False, at once, when no worker thread
// could be started: nothing was fetched. Called from the run's thread only.
bool fetchCurrentFile();

// Logs "<what>:  Error updating <name>", the name made safe for the log and
// cut short (shortLogName).
void logForEntry(const char* what, const std::string& name);
