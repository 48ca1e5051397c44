#include "download/body_sink.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "base/scratch_file.h"
#include "base/unique_file.h"
#include "download/download_worker.h"
#include "download/part_file.h"
#include "download/range_answer.h"
#include "download/server_stall.h"

namespace {

// A body shorter than this is fetched whole again rather than resumed after a
// kill: most files never cost a validator file then (a create and a delete
// each). A cut that the worker sees still keeps its part at any length.
constexpr long long RESUME_MIN_BYTES = 1 << 20;

// Most bodies of a patch are smaller: each reaches the disk in one write.
constexpr std::size_t BODY_BUFFER_BYTES = 64 * 1024;

// Writes the pending validator beside the part; a part whose validator cannot
// be written is not resumable.
void keepValidator(BodySink& sink) {
    const std::string& validatorPath = sink.transfer->request.validatorPath;
    sink.validatorOnDisk = writeValidator(validatorPath, sink.pendingValidator);
    sink.resumable = sink.validatorOnDisk;
    sink.pendingValidator.clear();
    if (!sink.validatorOnDisk) {
        removeIfFile(validatorPath);
    }
}

}  // namespace

PartStart startPart(Transfer& transfer) {
    transfer.result = TransferOutcome{};
    transfer.heldBytes.store(0, std::memory_order_relaxed);
    const TransferRequest& request = transfer.request;
    // A part with its validator is continued; anything else starts afresh.
    PartStart start;
    start.mayResume = !request.validatorPath.empty() && !request.bodyInMemory;
    if (request.bodyInMemory) {
        return start;  // its download path is never touched
    }
    // Only beside a scratch file can a validator stand: it is written after
    // the scratch file is made and removed before it goes.
    // Most scratch names hold nothing: no delete is asked for then (it would
    // hold the folder's lock against the run's renames in it).
    bool present = true;
    const long long length = start.mayResume ? partFileLength(request.downloadPath, &present) : -1;
    const bool scratchFound = length >= 0;
    // A part longer than the whole body is none of this entry's.
    const bool fits = request.bodyLimitBytes < 0 || length <= request.bodyLimitBytes;
    if (scratchFound && fits) {
        start.validator = readValidator(request.validatorPath);
        start.partBytes = start.validator.empty() ? 0 : length;
    }
    if (start.partBytes == 0) {
        if (scratchFound) {
            removeIfFile(request.validatorPath);
        }
        if (present) {
            removeIfFile(request.downloadPath);
        }
    }
    return start;
}

bool openBody(Transfer& transfer, const PartStart& start, BodySink& sink) {
    sink.transfer = &transfer;
    sink.limitBytes = transfer.request.bodyLimitBytes;
    if (transfer.request.bodyInMemory && sink.limitBytes >= 0) {
        sink.inMemory = true;
        return true;
    }
    const std::string& downloadPath = transfer.request.downloadPath;
    // Never through a link, nor into a file with another name: a new file, or the part itself.
    sink.file = openScratchFile(downloadPath.c_str(),
                                start.partBytes > 0 ? ScratchMode::APPEND : ScratchMode::CREATE);
    if (sink.file == nullptr) {
        const WriteError failure = lastOpenFailure(downloadPath);
        transfer.result.failure = failure.words;
        transfer.result.fileRefused = true;
        transfer.result.writeFailure = failure.failure;
        return false;
    }
    sink.fileBuffer.reset(new (std::nothrow) char[BODY_BUFFER_BYTES]);
    if (sink.fileBuffer != nullptr) {
        std::setvbuf(sink.file, sink.fileBuffer.get(), _IOFBF, BODY_BUFFER_BYTES);
    }
    sink.mayResume = start.mayResume;
    sink.resumeFrom = start.partBytes;
    sink.validatorOnDisk = start.partBytes > 0;
    return true;
}

// A 206 for the bytes asked continues the part; a 206 not asked for, or for
// other bytes, is a part of some file and stores nothing; any other body is
// the whole file and replaces the part. The validator is kept only for a 200
// that names one and takes byte ranges, and written once the body is worth
// resuming.
bool settleBody(BodySink& sink) {
    sink.settled = true;
    if (sink.head.status == 206) {
        if (sink.resumeFrom == 0) {
            sink.refusal = unaskedPartialRefusal();
            return false;
        }
        if (!contentRangeContinues(sink.head.contentRange, sink.resumeFrom)) {
            sink.refusal = resumeRangeRefusal(sink.resumeFrom, sink.head.contentRange);
            return false;
        }
        sink.appending = true;
        sink.resumable = true;
        sink.writtenBytes = sink.resumeFrom;  // the bound is on the whole body
        return true;
    }
    const TransferRequest& request = sink.transfer->request;
    if (sink.resumeFrom > 0) {
        sink.resumeFrom = 0;
        sink.transfer->heldBytes.store(0, std::memory_order_relaxed);
        // A new file in the part's place, as the first open would have made it.
        closeBody(sink);
        sink.file = openScratchFile(request.downloadPath.c_str(), ScratchMode::CREATE);
        if (sink.file == nullptr) {
            return false;
        }
        if (sink.fileBuffer != nullptr) {
            std::setvbuf(sink.file, sink.fileBuffer.get(), _IOFBF, BODY_BUFFER_BYTES);
        }
    }
    if (sink.mayResume) {
        const std::string validator = sink.head.status == 200 ? resumeValidator(sink.head) : "";
        sink.resumable = !validator.empty();
        sink.pendingValidator = validator;
        if (sink.validatorOnDisk) {
            // The part's own: replaced by this body's at once, or removed.
            if (sink.resumable) {
                keepValidator(sink);
            } else {
                removeIfFile(request.validatorPath);
                sink.validatorOnDisk = false;
            }
        }
    }
    return true;
}

bool storeWithinBound(BodySink& sink, const char* data, std::size_t bytes) {
    std::size_t accepted = bytes;
    if (sink.limitBytes >= 0 &&
        static_cast<long long>(bytes) > sink.limitBytes - sink.writtenBytes) {
        accepted = static_cast<std::size_t>(std::max(sink.limitBytes - sink.writtenBytes, 0LL));
        sink.limitPassed = true;
    }
    std::size_t written = 0;
    if (accepted != 0 && sink.inMemory) {
        try {
            sink.memoryBody.append(data, accepted);
            written = accepted;
        } catch (const std::bad_alloc&) {
            errno = ENOMEM;  // a short write: the transfer fails
        }
    } else if (accepted != 0) {
        written = writeToFile(const_cast<char*>(data), 1, accepted, sink.file);
    }
    sink.writtenBytes += static_cast<long long>(written);
    if (!sink.pendingValidator.empty() && sink.writtenBytes >= RESUME_MIN_BYTES) {
        keepValidator(sink);
    }
    return written == accepted;
}

bool closeBody(BodySink& sink) {
    std::FILE* file = sink.file;
    sink.file = nullptr;
    return file == nullptr || std::fclose(file) == 0;
}

std::string boundFailure(long long limitBytes) {
    return "more than " + std::to_string(limitBytes) + " bytes";
}

void settleResume(TransferEnd end, BodySink& sink, TransferOutcome& outcome) {
    outcome.resumed = sink.appending;
    outcome.answerRefused = !sink.refusal.empty();
    // Every byte counted here was taken by the file, which is closed: its length, without a look.
    outcome.fileBytes = outcome.complete && !outcome.answerRefused ? sink.writtenBytes : -1;
    if (sink.inMemory) {
        // A cut that would keep a file's part ends the same way, though nothing
        // is kept: the whole body is asked for again, in this run or the next.
        const bool resumable = sink.settled && sink.head.status == 200 &&
                               !resumeValidator(sink.head).empty() && sink.writtenBytes > 0;
        outcome.partKept = !outcome.complete && end != TransferEnd::OTHER &&
                           !outcome.bodyLimitPassed && resumable;
        outcome.connectionLost = outcome.partKept && end == TransferEnd::CUT;
        outcome.fileBytes = -1;
        if (!outcome.answerRefused && !outcome.partKept) {
            outcome.fileBytes = sink.writtenBytes;
            outcome.body = std::move(sink.memoryBody);
        }
        return;
    }
    if (!sink.mayResume) {
        return;
    }
    if (!outcome.complete && end != TransferEnd::OTHER && !outcome.bodyLimitPassed) {
        // Nothing arrived for a part: it waits for a server that answers.
        const bool somethingHeld = sink.settled ? sink.resumable && sink.writtenBytes > 0
                                                : sink.resumeFrom > 0 && outcome.httpStatus == 0;
        if (somethingHeld && !sink.pendingValidator.empty()) {
            keepValidator(sink);
        }
        if (somethingHeld && (sink.validatorOnDisk || !sink.settled)) {
            outcome.partKept = true;
            outcome.connectionLost = end == TransferEnd::CUT;
            return;
        }
    }
    const TransferRequest& request = sink.transfer->request;
    if (sink.validatorOnDisk) {
        removeIfFile(request.validatorPath);
    }
    const bool rangeRefused = sink.resumeFrom > 0 && !sink.refusal.empty();
    if ((!sink.settled && sink.resumeFrom > 0) || rangeRefused) {
        UniqueFile emptied(openScratchFile(request.downloadPath.c_str(), ScratchMode::CREATE));
        outcome.resumeRefused = outcome.httpStatus == 416 || rangeRefused;
        outcome.fileBytes = -1;
    }
}

void settleStopped(BodySink& sink, TransferOutcome& outcome) {
    outcome.complete = false;
    settleResume(TransferEnd::CUT, sink, outcome);
    if (!outcome.partKept && !sink.inMemory) {
        removeIfFile(sink.transfer->request.downloadPath);
    }
    outcome.connectionLost = false;  // nothing to try again: the transfer was not wanted
    outcome.stopped = true;
    outcome.failure = "stopped";
}

void skipTransfer(Transfer& transfer) {
    const PartStart start = startPart(transfer);
    BodySink sink;
    if (!openBody(transfer, start, sink)) {
        return;
    }
    closeBody(sink);
    transfer.result.failure = SERVER_STALLED_FAILURE;
    settleResume(TransferEnd::STALLED, sink, transfer.result);
}
