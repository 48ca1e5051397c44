// What the download worker does with the body it receives, whatever HTTP library brings it:
// the file it goes to, the bound on its length, and what stays of a part for a resume.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

#include "download/resume_validator.h"
#include "download/transfer_engine.h"

// Where a transfer starts: the part left at its download path with its
// validator, or nothing (the file was removed for a fresh start).
struct PartStart {
    bool mayResume = false;   // a validator path is set: a cut part may stay for a resume
    std::string validator;    // the part's, for If-Range; empty without a part
    long long partBytes = 0;  // 0: from the start
};

struct BodySink;
// Closes the sink's stream; false when that fails (a full disk may show only
// when the stream's buffer is flushed).
bool closeBody(BodySink& sink);

// The target stream, the bound on what it may receive, and what a resume of
// a part needs.
struct BodySink {
    Transfer* transfer = nullptr;        // the transfer whose body it takes
    std::unique_ptr<char[]> fileBuffer;  // outlives the stream: closed in the destructor's body
    std::FILE* file = nullptr;
    bool inMemory = false;   // the body goes to memoryBody instead of a file
    std::string memoryBody;  // handed to the outcome at the end
    long long limitBytes = -1;  // negative: no bound
    long long writtenBytes = 0;
    bool limitPassed = false;

    bool mayResume = false;    // a validator path is set: a cut part may stay for a resume
    long long resumeFrom = 0;  // bytes of the part asked to be continued; 0: from the start
    ResponseHead head;
    bool settled = false;          // the response's body has decided what the file holds
    bool appending = false;        // a 206 that continues the part
    bool resumable = false;        // the file holds the body of a response with a validator
    std::string refusal;           // why the answer's body is not stored: a 206 not asked for,
                                   // or for other bytes than asked; empty otherwise
    std::string pendingValidator;  // not yet written: the body is not yet worth resuming
    bool validatorOnDisk = false;  // a validator file stands beside the part

    BodySink() = default;
    BodySink(const BodySink&) = delete;
    BodySink& operator=(const BodySink&) = delete;
    ~BodySink() { closeBody(*this); }  // a transfer ended by an exception
};

// How a transfer that did not complete ended, as far as a resume cares.
enum class TransferEnd {
    OTHER,        // an error status, a refused body, a failed write: nothing stays
    CUT,          // a broken connection: the server may well send the rest later
    STALLED,      // too slow for too long
    UNREACHABLE,  // no connection at all
};

// Resets the transfer's result and held bytes, and decides what it
// continues: a part with its validator, or nothing (the part, and a
// validator beside it, are removed).
PartStart startPart(Transfer& transfer);

// Opens the transfer's download path for the body (appending to the part of
// start) into sink; a body kept in memory opens nothing. False, with the
// result's failure, fileRefused and writeFailure set, when it cannot be
// opened; nothing is shown.
bool openBody(Transfer& transfer, const PartStart& start, BodySink& sink);

// Decides, at the first body byte (or at the end of an empty body), what the
// file holds. False when the body must not be stored: a 206 to a request
// without Range, or one whose Content-Range is not the rest of the part asked
// for (refusal says which); or the part could not be replaced.
bool settleBody(BodySink& sink);

// Writes the bytes up to the sink's bound (settled already); limitPassed when
// they go past it. False on a short write.
bool storeWithinBound(BodySink& sink, const char* data, std::size_t bytes);

// "more than N bytes": the failure of a body past its bound.
std::string boundFailure(long long limitBytes);

// After the transfer (outcome filled in, the stream closed): a cut part of a
// resumable body stays with its validator; otherwise nothing of a resume
// does, and a part no response continued is emptied, as a fresh transfer
// would have left the file. A part whose resume was refused (416, another
// range) sets resumeRefused: a fresh transfer may follow.
void settleResume(TransferEnd end, BodySink& sink, TransferOutcome& outcome);

// A transfer stopped part-way (the window closed, or the run dropped it; the
// stream closed): its part stays when the resume rules keep it (partKept),
// else the file goes. The outcome says stopped.
void settleStopped(BodySink& sink, TransferOutcome& outcome);

// A transfer not asked of a server that stalled: the file is left as that
// stall would have left it with no byte received (a kept part stays for a
// resume; anything else is an empty file); the result fails with
// SERVER_STALLED_FAILURE.
void skipTransfer(Transfer& transfer);
