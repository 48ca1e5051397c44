// What both range fetchers share, whatever HTTP library brings the bytes: the file they go
// to, the checks of a request's ranges and of the answer to one range; and the refusals of a
// 206 that the download worker shares with them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "download/range_fetch.h"

// The platform's requests for fetchRanges: the bytes of ranges (checked to lie
// within totalBytes) into file, back to back, by the rules of fetchRanges.
bool requestRanges(const std::string& url, const std::vector<ByteRange>& ranges,
                   std::uint64_t totalBytes, std::FILE* file,
                   const std::function<void(std::uint64_t)>& progress, RangeFetchResult& result);

// The platform's request for fetchSmallFile: url whole into file, at most limitBytes of it.
bool requestSmallFile(const std::string& url, std::FILE* file, std::uint64_t limitBytes,
                      SmallFileResult& result);

// Why the head of the answer to a single range must store nothing: an error
// status, a status other than 206 (a server that ignores Range), or a
// Content-Range other than the one asked; empty when its body may be stored.
std::string singleRangeRefusal(long status, bool contentRangeMatches);

// Why a "206 Partial Content" to a request without Range is refused: it holds
// a part of the file, not the file ("HTTP 206 to a request for the whole file").
std::string unaskedPartialRefusal();

// Why a 206 to "Range: bytes=FROM-" is refused: its Content-Range is not
// "bytes FROM-(LENGTH-1)/LENGTH" ("the server sent another range (bytes FROM-
// asked, Content-Range: ...)").
std::string resumeRangeRefusal(long long fromBytes, const std::string& contentRange);

// "the range came short (N of M bytes)" when fewer bytes than the range's
// came; empty when all did.
std::string rangeShortfall(std::uint64_t storedBytes, const ByteRange& range);
