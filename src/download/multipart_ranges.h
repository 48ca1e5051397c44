// Reading a "206 Partial Content" answer to a request of several ranges: the multipart/byteranges
// body split into the parts asked for, and the headers that say what a part holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "download/range_fetch.h"

// True when a Content-Range value is "bytes FIRST-LAST/TOTAL" for exactly
// range of a resource of total bytes.
bool contentRangeValueMatches(std::string_view value, const ByteRange& range, std::uint64_t total);
// True when the header line is "Content-Range: bytes FIRST-LAST/TOTAL" for
// exactly range of a resource of total bytes (the name in any case).
bool contentRangeMatches(std::string_view headerLine, const ByteRange& range, std::uint64_t total);

// True when the header line is "Content-Type: multipart/byteranges; boundary=..."
// (the boundary possibly quoted, 1 to 70 characters); boundary then holds it.
bool multipartBoundary(std::string_view headerLine, std::string& boundary);

// Splits a multipart/byteranges body, fed in pieces of any size, into its
// parts: each must carry the Content-Range of the next expected range, in the
// order asked, and exactly that many bytes, which go to the sink; after the
// last one only the closing delimiter and a short epilogue may follow. Header
// lines and their count are bounded. The first departure stops it for good.
class MultipartRanges {
  public:
    using Sink = std::function<bool(const char* data, std::size_t size)>;
    MultipartRanges(std::string boundary, std::vector<ByteRange> expected, std::uint64_t total);
    // False once the body departs from the expected parts (failure() says how) or the sink fails.
    bool feed(const char* data, std::size_t size, const Sink& sink);
    // Every expected part came whole and the closing delimiter was seen.
    bool complete() const { return state_ == State::END && part_ == expected_.size(); }
    const std::string& failure() const { return failure_; }

  private:
    enum class State { START, DELIMITER, AFTER_DELIMITER, HEADERS, DATA, END, FAILED };
    bool fail(std::string why);
    bool headerLineDone();

    std::string boundary_;
    std::vector<ByteRange> expected_;
    std::uint64_t total_;
    State state_ = State::START;
    std::string literal_;  // the delimiter being matched in DELIMITER
    std::size_t matched_ = 0;
    std::string line_;  // the header line so far, or the two bytes after a delimiter
    std::size_t headerLines_ = 0;
    bool rangeSeen_ = false;
    std::size_t part_ = 0;
    std::uint64_t left_ = 0;   // bytes of the current part still to come
    std::size_t skipped_ = 0;  // line ends before the first delimiter, bytes after the last
    std::string failure_;
};
