// The run's lines about entries in the daily log: bounded per run, and the one stall notice.
#pragma once

#include <cstddef>
#include <string>

// Logs serverStallMessage once after a transfer of the run stalled (the run
// after each transfer it waits for, and once more at its end, for a stall of
// the last range fetch). From then on every transfer of the run fails without
// a request (server_stall.h).
void logServerStall();

// How many lines about entries one run logs, whatever an entry's failure and
// however many lines it takes: a manifest of 200,000 bad lines must not add
// megabytes to the day's log at every start.
inline constexpr std::size_t ENTRY_LOG_LIMIT = 1000;

// Logs "<what>:  Error updating <name>", the name made safe for the log and
// cut short (shortLogName), as one of the run's entry lines (logEntryLine).
void logForEntry(const char* what, const std::string& name);
// Logs text, a line about one entry (any name in it already made safe and
// short). Past ENTRY_LOG_LIMIT such lines since startEntryLog it logs "Further
// errors of this run are not logged" once, then nothing.
void logEntryLine(const std::string& text);
// Whether logEntryLine still writes: a caller may skip building its text.
bool entryLogOpen();
// Starts the count of the entry lines; the run calls it first.
void startEntryLog();
