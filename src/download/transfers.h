// The run's transfers: each written whole as a request, answered by an outcome; several at once.
#pragma once

#include <cstdint>
#include <string>

#include "download/write_failure.h"

struct TransferRequest {
    std::string url;            // the full URL (built by transferUrl or the manifest's own)
    std::string downloadPath;   // where the body goes: created anew, or a part continued
    std::string validatorPath;  // where the part's validator is kept; empty: never resumed
    long long bodyLimitBytes = -1;  // a longer body is cut there and fails; negative: no bound
    std::string name;           // shown as "Updating <name> - N%" while the transfer is shown
    // The body is kept in the outcome, not written to downloadPath (which is
    // then never touched): for small bodies, which a resume would not spare
    // anything. Needs a bodyLimitBytes, which bounds the memory it takes.
    bool bodyInMemory = false;
};

// How a transfer ended.
struct TransferOutcome {
    bool complete = false;         // a 2xx response whose whole body is in the file
    bool bodyLimitPassed = false;  // the body was longer than bodyLimitBytes
    long httpStatus = 0;           // 0: no response arrived
    std::string failure;           // why it is not complete, in a few words; empty when complete
    bool resumed = false;          // the file's first bytes came from an earlier transfer
    bool partKept = false;         // cut off part-way: the part and its validator stay for a resume
                                   // (of a body in memory nothing stays: it is asked whole again)
    bool connectionLost = false;   // ... and by a broken connection, not a stall or an error
    bool resumeRefused = false;    // 416 or another range to a resume: the part is gone, a fresh
                                   // start may follow
    bool answerRefused = false;    // a 206 not asked for, or for other bytes: nothing of it stored
    bool fileRefused = false;      // the file could not be opened for writing; failure says why
    WriteFailure writeFailure = WriteFailure::IN_USE;  // ... and why, for the player's box
    bool stopped = false;  // ended by stopAllTransfers (the window closed): nothing to use
    // The length of the file the body is in, when complete; with bodyInMemory,
    // of what was kept, complete or not (nothing is of an answer refused, nor
    // of a cut that would keep a part). Else -1.
    long long fileBytes = -1;
    std::string body;  // with bodyInMemory: the bytes a file would hold
};

using TransferId = std::uint64_t;  // 0 is never a transfer

// The bounds of fetching ahead. A transfer that is shown starts at once whatever they say, so the
// visible entry never waits behind later ones.
inline constexpr unsigned MAX_TRANSFERS_IN_FLIGHT = 64;
inline constexpr long long MAX_BYTES_IN_FLIGHT = 64LL << 20;  // by bodyLimitBytes, started and not finished
inline constexpr unsigned MAX_CONNECTIONS_PER_HOST = 6;        // HTTP/1.1; HTTP/2 multiplexes on one

// Queues a transfer to run ahead of the one shown. Queued transfers start in the order queued while
// fewer than MAX_TRANSFERS_IN_FLIGHT run and the started-but-not-finished ones' bodyLimitBytes stay
// within MAX_BYTES_IN_FLIGHT (one bigger than the bound starts only when nothing else is in flight,
// or when shown). Never blocks. After the server stalled (server_stall.h) it ends at once, failed
// with SERVER_STALLED_FAILURE and no request.
TransferId queueTransfer(TransferRequest request);

// Makes id the transfer the player sees: started now if still queued; from now on its progress sets
// the bar and the status text (its current percent at once, so a body already there shows 100%).
// Any other transfer stops being shown.
void showTransfer(TransferId id);

// Whether id has ended (its outcome is ready); waits at most timeoutMs for it.
bool transferEnded(TransferId id, unsigned timeoutMs);

// Shows id, waits until it ended, returns its outcome and forgets it (its bytes leave the bound).
TransferOutcome finishTransfer(TransferId id);

// A queued or running transfer the run will not use: stopped and forgotten; a part it fetched stays
// under the resume rules (validator), else it is removed.
void dropTransfer(TransferId id);

// The window closed: every transfer in flight stops at once (parts stay by the resume rules, no
// body is reported complete), queued ones end stopped; later calls of queueTransfer end at once,
// stopped. Any thread.
void stopAllTransfers();

// After stopAllTransfers, as the process is about to end: waits until the
// stopped transfers have settled their files (a part kept with its validator,
// anything else removed), at most timeoutMs; false when some had not.
bool settleStoppedTransfers(unsigned timeoutMs);

// queueTransfer + finishTransfer: one shown transfer, waited for. What the manifest, the signature
// and every entry fetched in its turn use.
TransferOutcome fetchNow(TransferRequest request);

// The one place a file's URL is built: the base URL and the percent-encoded name.
std::string transferUrl(const std::string& name);
