/*
 * Bounds a run's entry lines with one counter, which startEntryLog resets and logEntryLine alone
 * advances.
 */
#include "update/entry_log.h"

#include "download/server_stall.h"
#include "log/daily_log.h"
#include "log/log_safe_name.h"

void logServerStall() {
    if (takeServerStallNotice()) {
        logMessage(serverStallMessage());
    }
}

namespace {

// Entry lines logged by this run; run's thread only.
std::size_t entriesLogged = 0;

}  // namespace

void startEntryLog() {
    entriesLogged = 0;
}

bool entryLogOpen() {
    return entriesLogged <= ENTRY_LOG_LIMIT;
}

void logEntryLine(const std::string& text) {
    if (!entryLogOpen()) {
        return;
    }
    if (++entriesLogged > ENTRY_LOG_LIMIT) {
        logMessage("Further errors of this run are not logged");
        return;
    }
    logMessage(text);
}

void logForEntry(const char* what, const std::string& name) {
    if (entryLogOpen()) {
        logEntryLine(std::string(what) + ":  Error updating " + shortLogName(name));
    }
}
