// The run's two hand-overs: a transfer to the download worker, and an entry's failure to the log.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>

#include "app/thread_start.h"

// One kept thread that runs one transfer at a time for its caller. The
// caller clears downloadDone, hands the transfer over and waits until the
// transfer has stored downloadDone true (release) as its last act. Taking a
// lock on both sides makes a lost wake-up impossible on every platform
// (std::atomic::wait is not safe for that on every C++ runtime this builds
// with). Never destroyed: its thread lives for the process.
class TransferHandover {
  public:
    // transfer is run on the kept thread once per handOver, with a null argument.
    explicit TransferHandover(ThreadRoutine transfer);
    TransferHandover(const TransferHandover&) = delete;
    TransferHandover& operator=(const TransferHandover&) = delete;

    // Has the kept thread run the transfer and returns once downloadDone is
    // true (acquire: all the transfer did is visible). The thread is started
    // at the first call; false, at once, when it could not be started (it is
    // tried again at the next call). One caller at a time.
    bool handOver();

  private:
    static void serve(void* self);

    ThreadRoutine transfer_;
    bool threadRunning_ = false;  // the caller's thread only
    std::mutex lock_;
    std::condition_variable handed_;    // transfersHanded_ moved
    std::condition_variable finished_;  // a transfer stored downloadDone
    unsigned transfersHanded_ = 0;      // under lock_
};

// Logs serverStallMessage once after a transfer of the run stalled (the run
// after each transfer it waits for, and once more at its end, for a stall of
// the last range fetch). From then on
// every transfer of the run fails without a request (server_stall.h).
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
