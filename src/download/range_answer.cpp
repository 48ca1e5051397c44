/*
 * Wraps the platform's requests in the steps that do not depend on the HTTP library, and words the
 * refusals of answers. fetchRanges and fetchSmallFile both reset the result, create the target,
 * check for an earlier stall, run the request and close the file, stopping at the first step that
 * fails with its reason in result.failure. The refusal functions return a reason, and the ones
 * that judge an answer return an empty string to accept it.
 */
#include "download/range_answer.h"

#include <cerrno>
#include <cstring>

#include "base/scratch_file.h"
#include "base/unique_file.h"
#include "download/server_stall.h"

std::string singleRangeRefusal(long status, bool contentRangeMatches) {
    // Error statuses go first, so that a 404 reads "HTTP 404" and not as a server that ignored the
    // range.
    if (status >= 400) {
        return "HTTP " + std::to_string(status);
    }
    if (status != 206) {
        return "the server ignored the range (HTTP " + std::to_string(status) + ")";
    }
    if (!contentRangeMatches) {
        return "the server sent another range";
    }
    return {};
}

std::string unaskedPartialRefusal() {
    return "HTTP 206 to a request for the whole file";
}

// For 500 and "bytes 0-999/1000" this gives "the server sent another range (bytes 500- asked,
// Content-Range: bytes 0-999/1000)"; an empty contentRange reads "no Content-Range".
std::string resumeRangeRefusal(long long fromBytes, const std::string& contentRange) {
    // The value is printable and bounded (takeHeaderLine drops anything else).
    return "the server sent another range (bytes " + std::to_string(fromBytes) + "- asked, " +
           (contentRange.empty() ? std::string("no Content-Range")
                                 : "Content-Range: " + contentRange) +
           ")";
}

std::string rangeShortfall(std::uint64_t storedBytes, const ByteRange& range) {
    // Tests for equality, so the wording holds only if the caller has kept storedBytes from
    // passing range.length.
    if (storedBytes == range.length) {
        return {};
    }
    return "the range came short (" + std::to_string(storedBytes) + " of " +
           std::to_string(range.length) + " bytes)";
}

namespace {

// The file at path, created anew; none, with failure saying why, when it cannot be.
UniqueFile createTarget(const std::string& path, std::string& failure) {
    UniqueFile file(openScratchFile(path.c_str(), ScratchMode::CREATE));
    if (file == nullptr) {
        failure = "cannot create " + path + ": " + std::strerror(errno);
    }
    return file;
}

// Closes the target; false, with failure saying why, when what was written is not all on disk.
bool closeTarget(UniqueFile& file, std::string& failure) {
    // fclose writes out what the stream still buffers, so a full disk may show up only here.
    // release() comes first because fclose ends the stream even when it fails, and the owner must
    // not close it again.
    if (std::fclose(file.release()) != 0) {
        failure = std::string("cannot write: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// False, with failure set, once a transfer of this run has stalled: the server is not asked.
bool serverAsked(std::string& failure) {
    if (serverStalled()) {
        failure = SERVER_STALLED_FAILURE;
        return false;
    }
    return true;
}

}  // namespace

bool fetchRanges(const std::string& url, const std::vector<ByteRange>& ranges,
                 std::uint64_t totalBytes, const std::string& path,
                 const std::function<void(std::uint64_t)>& progress, RangeFetchResult& result) {
    // requestRanges adds to storedBytes, so a result used before must start from zero.
    result = {};
    for (const ByteRange& range : ranges) {
        // Comparing with totalBytes - range.first avoids a sum that could wrap; the test before it
        // keeps the subtraction from going below zero. With a total of 1000, first 900 and length
        // 200 are refused, as 200 > 100. All ranges are checked before the file is created, so a
        // bad list leaves an existing file alone.
        if (range.length == 0 || range.first >= totalBytes ||
            range.length > totalBytes - range.first) {
            result.failure = "a range outside the file";
            return false;
        }
    }
    // The order counts: each step runs only if the one before it succeeded, and success is
    // reported only after the close has written everything out.
    UniqueFile file = createTarget(path, result.failure);
    return file != nullptr && serverAsked(result.failure) &&
           requestRanges(url, ranges, totalBytes, file.get(), progress, result) &&
           closeTarget(file, result.failure);
}

bool fetchSmallFile(const std::string& url, const std::string& path, std::uint64_t limitBytes,
                    SmallFileResult& result) {
    result = {};
    UniqueFile file = createTarget(path, result.failure);
    return file != nullptr && serverAsked(result.failure) &&
           requestSmallFile(url, file.get(), limitBytes, result) &&
           closeTarget(file, result.failure);
}
