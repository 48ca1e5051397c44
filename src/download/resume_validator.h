// What a resumed transfer needs: the response's validator, kept in a small file beside the part.
#pragma once

#include <string>
#include <string_view>

// The headers of one response that decide whether its body may be resumed.
struct ResponseHead {
    long status = 0;
    std::string etag;
    std::string lastModified;
    std::string acceptRanges;
    std::string contentRange;
};

// Takes one header line as libcurl hands it over (with its CR LF). A status
// line starts a new response and forgets the headers of the one before.
// Values too long or not printable are dropped: they come from the server.
void takeHeaderLine(ResponseHead& head, std::string_view line);

// The validator an If-Range may carry for this response: its strong ETag, else
// its Last-Modified; empty when it has none or does not take byte ranges
// ("Accept-Ranges: bytes"), so its body cannot be resumed.
std::string resumeValidator(const ResponseHead& head);

// True when a 206's Content-Range is exactly the answer to "Range: bytes=FROM-":
// "bytes FROM-LAST/LENGTH" with LAST = LENGTH - 1 and FROM < LENGTH.
bool contentRangeContinues(std::string_view contentRange, long long fromBytes);

// The validator kept at path; empty when there is none or it is not one this
// updater wrote (too long, a line break, a control character).
std::string readValidator(const std::string& path);
// Writes the validator to path; false when it could not be written whole.
bool writeValidator(const std::string& path, const std::string& validator);
