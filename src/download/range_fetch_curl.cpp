/*
 * Carries out the range and small-file requests with libcurl. Each perform has an Answer that the
 * callbacks share: onHeader notes what the headers promise, the first call of onBody has
 * acceptAnswer decide on it, and later bytes go to the file directly or through MultipartRanges. A
 * callback refuses by returning 0, which makes libcurl abort, and leaves the reason in
 * Answer::failure. performFailure then turns the outcome into one message, including cases where
 * no body byte came and onBody never ran.
 */
#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "download/connection_share.h"
#include "download/curl_server_rules.h"
#include "download/multipart_ranges.h"
#include "download/range_answer.h"
#include "download/range_fetch.h"
#include "download/server_stall.h"

namespace {

// Lets unique_ptr clean up the handle on every return path.
struct EasyHandleRelease {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyHandleRelease>;

// Ranges asked for in one request; the Range header stays a few KiB.
constexpr std::size_t RANGES_PER_REQUEST = 32;

// One answer on its way into the file: what it must be, and what came.
struct Answer {
    // Borrowed, like file and progress: the requesting function keeps them alive during the
    // perform.
    CURL* handle = nullptr;
    std::FILE* file = nullptr;
    std::vector<ByteRange> ranges;  // empty: a whole file of at most `limit` bytes
    std::uint64_t total = 0;
    std::uint64_t limit = 0;
    // Set by onHeader for a single range; for several ranges MultipartRanges checks each part
    // instead.
    bool contentRangeMatches = false;
    std::string boundary;  // of a multipart answer
    // Filled once a multipart answer is accepted; onBody takes its presence as the sign to split
    // the body.
    std::optional<MultipartRanges> parts;
    // Set after acceptance, so the status and headers are judged once per answer.
    bool checked = false;
    bool notMultipart = false;  // several ranges asked, something else came: nothing stored
    std::uint64_t stored = 0;
    std::string failure;
    const std::function<void(std::uint64_t)>* progress = nullptr;
    // Bytes stored by earlier requests of the same fetch, so that progress counts over all ranges
    // and does not restart with each request.
    std::uint64_t storedBefore = 0;

    // Also the sink for multipart data. stored grows only after a full write, and progress is
    // called after that; a small file has no progress, and a caller's function may be empty.
    bool store(const char* data, std::size_t size) {
        if (std::fwrite(data, 1, size, file) != size) {
            failure = std::string("cannot write: ") + std::strerror(errno);
            return false;
        }
        stored += size;
        if (progress != nullptr && *progress) {
            (*progress)(storedBefore + stored);
        }
        return true;
    }
};

// libcurl calls this once for each header line, status lines included. It never refuses: it
// returns the full size and leaves the verdict to acceptAnswer, when the status is known.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto& answer = *static_cast<Answer*>(user);
    // The data is not null-terminated, so the length must go with it.
    std::string_view line(data, size * count);
    if (line.rfind("HTTP/", 0) == 0) {
        answer.contentRangeMatches = false;  // a new answer (after a 100 Continue, say)
        // Without these resets, a range or boundary from an earlier answer could vouch for the
        // body of the last one.
        answer.boundary.clear();
    } else if (answer.ranges.size() == 1 &&
               contentRangeMatches(line, answer.ranges[0], answer.total)) {
        answer.contentRangeMatches = true;
    } else if (answer.ranges.size() > 1) {
        multipartBoundary(line, answer.boundary);
    }
    return size * count;
}

// The first body bytes decide: an answer that is not the one asked for stores nothing.
bool acceptAnswer(Answer& answer) {
    long status = 0;
    curl_easy_getinfo(answer.handle, CURLINFO_RESPONSE_CODE, &status);
    if (answer.ranges.size() > 1) {
        if (status == 206 && !answer.boundary.empty()) {
            answer.parts.emplace(answer.boundary, answer.ranges, answer.total);
            // The answer is not yet proven right: feed checks each part's range before its data is
            // stored.
            return true;
        }
        // The whole file, or the ranges joined into one: asked one by one instead.
        answer.notMultipart = status == 200 || status == 206;
        // A 200 or 206 sets no failure, because requestRanges will ask again. Any other status is
        // a real failure and ends the fetch.
        if (!answer.notMultipart) {
            answer.failure = "HTTP " + std::to_string(status);
        }
        return false;
    }
    if (answer.ranges.size() == 1) {
        answer.failure = singleRangeRefusal(status, answer.contentRangeMatches);
    } else if (status == 206) {
        answer.failure = unaskedPartialRefusal();  // a part of a file asked for whole
    }
    return answer.failure.empty();
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto& answer = *static_cast<Answer*>(user);
    if (!answer.checked) {
        // Returning 0 for a piece that holds bytes makes libcurl stop the transfer, so a refused
        // body is not read to its end.
        if (!acceptAnswer(answer)) {
            return 0;
        }
        answer.checked = true;
    }
    const std::size_t bytes = size * count;
    if (answer.parts) {
        if (!answer.parts->feed(data, bytes, [&](const char* part, std::size_t length) {
                return answer.store(part, length);
            })) {
            // When the write itself failed, store has already given the precise reason; the
            // parser's "cannot write the part" must not replace it.
            if (answer.failure.empty()) {
                answer.failure = answer.parts->failure();
            }
            return 0;
        }
        return bytes;
    }
    const std::uint64_t bound = answer.ranges.empty() ? answer.limit : answer.ranges[0].length;
    // stored never passes bound, because every piece is checked here before it is stored, so the
    // subtraction cannot wrap. With a bound of 100 and 60 stored, a piece of 41 bytes is refused
    // whole, and none of it is written.
    if (bytes > bound - answer.stored) {
        answer.failure = answer.ranges.empty() ? "more than " + std::to_string(bound) + " bytes"
                                               : "the server sent more than the range";
        return 0;
    }
    return answer.store(data, bytes) ? bytes : 0;
}

void setCommonOptions(CURL* handle, const std::string& url, Answer& answer) {
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &answer);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &answer);
    // Makes a status of 400 or more end as CURLE_HTTP_RETURNED_ERROR, so an error page does not
    // reach onBody as data.
    curl_easy_setopt(handle, CURLOPT_FAILONERROR, 1L);
    // Bytes as stored: no decoding the updater did not ask for.
    curl_easy_setopt(handle, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    shareConnections(handle);
    applyServerRules(handle, url);
}

// The failure of a finished perform, in a few words; empty when it went well.
std::string performFailure(CURL* handle, CURLcode code, const Answer& answer) {
    // Comes before any return, so a timeout is recorded whatever message is chosen; serverAsked
    // then turns away later fetches of the run.
    if (code == CURLE_OPERATION_TIMEDOUT) {
        markServerStalled();
    }
    // A callback that returned 0 shows up in code as a mere write error, so its own reason must
    // win over libcurl's text.
    if (!answer.failure.empty()) {
        return answer.failure;
    }
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (code == CURLE_HTTP_RETURNED_ERROR) {
        return "HTTP " + std::to_string(status);
    }
    if (code != CURLE_OK) {
        return curl_easy_strerror(code);
    }
    // The transfer can end cleanly for libcurl while parts are missing. This also catches an empty
    // body, for which parts was never created.
    if (answer.ranges.size() > 1 && (!answer.parts || !answer.parts->complete())) {
        return "the multipart answer ended early";
    }
    // Reached with an empty body; one with bytes was already refused in acceptAnswer.
    if (answer.ranges.empty() && status == 206) {
        return unaskedPartialRefusal();
    }
    if (answer.ranges.size() == 1) {
        // An empty 206 never showed its Content-Range to the body callback: it came short.
        std::string why = status != 206 ? singleRangeRefusal(status, true)
                                        : rangeShortfall(answer.stored, answer.ranges[0]);
        if (!why.empty()) {
            return why;
        }
    }
    if (status < 200 || status >= 300) {
        return "HTTP " + std::to_string(status);
    }
    return {};
}

// "FIRST-LAST,FIRST-LAST,..." for CURLOPT_RANGE.
std::string rangeHeader(const std::vector<ByteRange>& ranges) {
    // Ranges {0, 100} and {500, 50} give "0-99,500-549". The last byte is inclusive, hence the -
    // 1, which relies on lengths of at least 1, as fetchRanges has checked.
    std::string header;
    for (const ByteRange& range : ranges) {
        if (!header.empty()) {
            header += ',';
        }
        header.append(std::to_string(range.first)).append(1, '-');
        header.append(std::to_string(range.first + range.length - 1));
    }
    return header;
}

}  // namespace

bool requestRanges(const std::string& url, const std::vector<ByteRange>& ranges,
                   std::uint64_t totalBytes, std::FILE* file,
                   const std::function<void(std::uint64_t)>& progress, RangeFetchResult& result) {
    EasyHandle handle(curl_easy_init());
    if (handle == nullptr) {
        result.failure = "no transfer handle";
        return false;
    }
    // Several ranges a request while the server answers them as multipart; one
    // a request once it has answered otherwise.
    std::size_t perRequest = RANGES_PER_REQUEST;
    // next moves on only after a request has succeeded. For 70 ranges the requests hold 32, 32 and
    // 6; if the first is answered with the whole file, next stays 0 and 70 single requests follow.
    for (std::size_t next = 0; next < ranges.size();) {
        const std::size_t count = std::min(perRequest, ranges.size() - next);
        Answer answer;
        answer.handle = handle.get();
        answer.file = file;
        answer.ranges.assign(ranges.begin() + static_cast<std::ptrdiff_t>(next),
                             ranges.begin() + static_cast<std::ptrdiff_t>(next + count));
        answer.total = totalBytes;
        answer.progress = &progress;
        answer.storedBefore = result.storedBytes;
        // Clears the options of the previous turn, whose callback data pointed to an Answer that
        // is gone, but keeps the handle's live connections. It must therefore come before every
        // option set here.
        curl_easy_reset(handle.get());
        setCommonOptions(handle.get(), url, answer);
        const std::string header = rangeHeader(answer.ranges);
        curl_easy_setopt(handle.get(), CURLOPT_RANGE, header.c_str());
        CURLcode code = curl_easy_perform(handle.get());
        // Added before the failure check, so result.storedBytes is right after a failed fetch too.
        result.storedBytes += answer.stored;
        // Tested before performFailure, which would report the deliberate abort as an error.
        // Nothing was stored, so the same ranges can be asked again without a gap or repeat in the
        // file. It cannot loop: notMultipart is set only for requests of several ranges.
        if (answer.notMultipart) {
            perRequest = 1;
            continue;
        }
        std::string failure = performFailure(handle.get(), code, answer);
        if (!failure.empty()) {
            result.failure = failure;
            return false;
        }
        next += count;
    }
    return true;
}

bool requestSmallFile(const std::string& url, std::FILE* file, std::uint64_t limitBytes,
                      SmallFileResult& result) {
    std::string& failure = result.failure;
    EasyHandle handle(curl_easy_init());
    if (handle == nullptr) {
        failure = "no transfer handle";
        return false;
    }
    // ranges stays empty, which marks a whole-file request: onBody then bounds the body by limit.
    Answer answer;
    answer.handle = handle.get();
    answer.file = file;
    answer.limit = limitBytes;
    setCommonOptions(handle.get(), url, answer);
    // Lets libcurl refuse by the announced length before the body is read; the check in onBody
    // still covers a body whose length was not announced.
    curl_easy_setopt(handle.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limitBytes));
    CURLcode code = curl_easy_perform(handle.get());
    // Read before the outcome is judged, so the caller gets the status of a failed fetch as well.
    curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &result.httpStatus);
    // This libcurl code gets the same wording as onBody's own check, so the message does not
    // depend on which of them noticed.
    failure = code == CURLE_FILESIZE_EXCEEDED ? "more than " + std::to_string(limitBytes) + " bytes"
                                              : performFailure(handle.get(), code, answer);
    return failure.empty();
}
