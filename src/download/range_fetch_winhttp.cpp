// Byte ranges of one file, and a small file whole, over WinHTTP (winhttp_request.h): the same
// rules as the libcurl form.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "download/multipart_ranges.h"
#include "download/range_answer.h"
#include "download/range_fetch.h"
#include "download/server_stall.h"
#include "download/winhttp_request.h"

namespace {

constexpr DWORD READ_CHUNK_BYTES = 64 * 1024;

// The failure of a request or a read; one that waited out the stall time
// stalls the server for the rest of the run.
std::string noteTimeout(const HttpResponse& response, std::string failure) {
    if (response.timedOut()) {
        markServerStalled();
    }
    return failure;
}

// The body of response into file, at most maxBytes of it; tooLong names the
// failure of a body that brings more. Adds what it stores to stored.
std::string storeBody(const HttpResponse& response, std::FILE* file, std::uint64_t maxBytes,
                      const std::string& tooLong, std::uint64_t& stored,
                      const std::function<void(std::uint64_t)>* progress) {
    auto chunk = std::make_unique<char[]>(READ_CHUNK_BYTES);
    SpeedFloor speed;
    std::uint64_t bodyBytes = 0;
    std::string failure;
    for (;;) {
        const long long bytesRead = response.readPiece(chunk.get(), READ_CHUNK_BYTES, failure);
        if (bytesRead < 0) {
            return noteTimeout(response, failure);
        }
        if (bytesRead == 0) {
            return {};
        }
        const auto bytes = static_cast<std::uint64_t>(bytesRead);
        if (bytes > maxBytes - bodyBytes) {
            return tooLong;
        }
        if (std::fwrite(chunk.get(), 1, bytes, file) != bytes) {
            return std::string("cannot write: ") + std::strerror(errno);
        }
        bodyBytes += bytes;
        stored += bytes;
        if (progress != nullptr && *progress) {
            (*progress)(stored);
        }
        if (!speed.keepsUp(bytes)) {
            markServerStalled();
            return SpeedFloor::failureText();
        }
    }
}

std::string fetchRange(const std::string& url, const ByteRange& range, std::uint64_t totalBytes,
                       std::FILE* file, const std::function<void(std::uint64_t)>& progress,
                       std::uint64_t& stored) {
    const std::string header = "Range: bytes=" + std::to_string(range.first) + "-" +
                               std::to_string(range.first + range.length - 1) + "\r\n";
    HttpResponse response;
    std::string failure;
    if (!sendGet(url, std::wstring(header.begin(), header.end()), response, failure)) {
        return noteTimeout(response, failure);
    }
    // An answer that is not the one asked for stores nothing.
    failure = singleRangeRefusal(
        response.status(),
        contentRangeValueMatches(response.header(WINHTTP_QUERY_CONTENT_RANGE), range, totalBytes));
    if (!failure.empty()) {
        return failure;
    }
    const std::uint64_t before = stored;
    failure = storeBody(response, file, range.length, "the server sent more than the range", stored,
                        &progress);
    return failure.empty() ? rangeShortfall(stored - before, range) : failure;
}

}  // namespace

bool requestRanges(const std::string& url, const std::vector<ByteRange>& ranges,
                   std::uint64_t totalBytes, std::FILE* file,
                   const std::function<void(std::uint64_t)>& progress, RangeFetchResult& result) {
    for (const ByteRange& range : ranges) {
        result.failure = fetchRange(url, range, totalBytes, file, progress, result.storedBytes);
        if (!result.failure.empty()) {
            return false;
        }
    }
    return true;
}

bool requestSmallFile(const std::string& url, std::FILE* file, std::uint64_t limitBytes,
                      SmallFileResult& result) {
    std::string& failure = result.failure;
    HttpResponse response;
    if (!sendGet(url, L"", response, failure)) {
        noteTimeout(response, failure);
        return false;
    }
    const long status = response.status();
    result.httpStatus = status;
    if (status < 200 || status >= 300) {
        failure = statusFailure(response);
        return false;
    }
    if (status == 206) {
        failure = unaskedPartialRefusal();  // a part of a file asked for whole
        return false;
    }
    const std::string tooLong = "more than " + std::to_string(limitBytes) + " bytes";
    const long long announced = response.contentLength();
    if (announced >= 0 && static_cast<std::uint64_t>(announced) > limitBytes) {
        failure = tooLong;
        return false;
    }
    std::uint64_t stored = 0;
    failure = storeBody(response, file, limitBytes, tooLong, stored, nullptr);
    if (failure.empty() && announced >= 0 && stored != static_cast<std::uint64_t>(announced)) {
        failure = "the body ended early";
    }
    return failure.empty();
}
