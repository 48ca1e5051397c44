// Byte ranges of one file, and a small file whole, fetched on the run's own thread over the run's
// shared connections.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t length = 0;  // at least 1
};

struct RangeFetchResult {
    std::uint64_t storedBytes = 0;  // body bytes written to the file, over all ranges
    std::string failure;            // why the fetch stopped; empty when every range came whole
};

// Fetches the ranges of url, in order, over the kept-alive shared connection,
// and writes their bytes back to back into the file at path (created anew):
// up to 32 ranges a request, answered as multipart/byteranges, or one a
// request once the server answered several otherwise (with the whole file, or
// the ranges joined: nothing of that answer is stored). Every part must be
// "206 Partial Content" with a Content-Range of exactly its range of a
// resource of totalBytes; a 200 to a single range (a server that ignores
// Range), another range or another total stops the fetch before a byte of it
// is stored, and no answer may bring more than its ranges. progress gets the bytes stored so far.
// True when every range came whole; otherwise result.failure says why.
bool fetchRanges(const std::string& url, const std::vector<ByteRange>& ranges,
                 std::uint64_t totalBytes, const std::string& path,
                 const std::function<void(std::uint64_t)>& progress, RangeFetchResult& result);

struct SmallFileResult {
    long httpStatus = 0;  // the answer's status; 0 when none came
    std::string failure;  // why the fetch failed; empty when the file came whole
};

// Fetches url whole into the file at path (created anew), at most limitBytes
// of it. False with result.failure a short reason ("HTTP 404", "more than N
// bytes", ...); decide by result.httpStatus, never by that text.
bool fetchSmallFile(const std::string& url, const std::string& path, std::uint64_t limitBytes,
                    SmallFileResult& result);
