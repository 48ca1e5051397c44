#include <curl/curl.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "download/build_settings.h"
#include "download/connection_share.h"
#include "download/range_fetch.h"
#include "update/unique_fd.h"

namespace {

struct EasyHandleRelease {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyHandleRelease>;

constexpr long MIN_BYTES_PER_SECOND = 1024;

// One answer on its way into the file: what it must be, and what came.
struct Answer {
    CURL* handle = nullptr;
    std::FILE* file = nullptr;
    std::uint64_t expectFirst = 0;
    std::uint64_t expectLength = 0;
    std::uint64_t expectTotal = 0;
    bool wantRange = false;  // false: a whole file of at most expectLength bytes
    bool contentRangeMatches = false;
    bool checked = false;
    std::uint64_t stored = 0;
    std::string failure;
    const std::function<void(std::uint64_t)>* progress = nullptr;
    std::uint64_t storedBefore = 0;
};

bool parseNumber(std::string_view text, std::uint64_t& value) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// "Content-Range: bytes FIRST-LAST/TOTAL" naming exactly the range asked for.
bool contentRangeIs(std::string_view line, const Answer& answer) {
    constexpr std::string_view NAME = "content-range:";
    if (line.size() < NAME.size()) {
        return false;
    }
    for (std::size_t i = 0; i < NAME.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(line[i])) != NAME[i]) {
            return false;
        }
    }
    std::string_view value = line.substr(NAME.size());
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
    }
    while (!value.empty() &&
           (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
        value.remove_suffix(1);
    }
    if (value.substr(0, 6) != "bytes ") {
        return false;
    }
    value.remove_prefix(6);
    std::size_t dash = value.find('-');
    std::size_t slash = value.find('/');
    std::uint64_t first = 0, last = 0, total = 0;
    return dash != std::string_view::npos && slash != std::string_view::npos && dash < slash &&
           parseNumber(value.substr(0, dash), first) &&
           parseNumber(value.substr(dash + 1, slash - dash - 1), last) &&
           parseNumber(value.substr(slash + 1), total) && first == answer.expectFirst &&
           last + 1 == answer.expectFirst + answer.expectLength && total == answer.expectTotal;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto& answer = *static_cast<Answer*>(user);
    std::string_view line(data, size * count);
    if (line.rfind("HTTP/", 0) == 0) {
        answer.contentRangeMatches = false;  // a new answer (after a 100 Continue, say)
    } else if (answer.wantRange && contentRangeIs(line, answer)) {
        answer.contentRangeMatches = true;
    }
    return size * count;
}

// The first body bytes decide: an answer that is not the one asked for stores nothing.
std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto& answer = *static_cast<Answer*>(user);
    if (!answer.checked) {
        long status = 0;
        curl_easy_getinfo(answer.handle, CURLINFO_RESPONSE_CODE, &status);
        if (answer.wantRange && status != 206) {
            answer.failure = "the server ignored the range (HTTP " + std::to_string(status) + ")";
            return 0;
        }
        if (answer.wantRange && !answer.contentRangeMatches) {
            answer.failure = "the server sent another range";
            return 0;
        }
        answer.checked = true;
    }
    const std::size_t bytes = size * count;
    if (bytes > answer.expectLength - answer.stored) {
        answer.failure = answer.wantRange
                             ? "the server sent more than the range"
                             : "more than " + std::to_string(answer.expectLength) + " bytes";
        return 0;
    }
    if (std::fwrite(data, 1, bytes, answer.file) != bytes) {
        answer.failure = std::string("cannot write: ") + std::strerror(errno);
        return 0;
    }
    answer.stored += bytes;
    if (answer.progress != nullptr && *answer.progress) {
        (*answer.progress)(answer.storedBefore + answer.stored);
    }
    return bytes;
}

void setCommonOptions(CURL* handle, const std::string& url, Answer& answer) {
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &answer);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(handle, CURLOPT_FAILONERROR, 1L);
    // Bytes as stored: no decoding the updater did not ask for.
    curl_easy_setopt(handle, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    shareConnections(handle);
    const BuildSettings& settings = buildSettings();
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, MIN_BYTES_PER_SECOND);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, settings.stallSeconds);
    if (url.rfind("https://", 0) == 0 && !settings.caFile.empty()) {
        curl_easy_setopt(handle, CURLOPT_CAINFO, settings.caFile.c_str());
    }
}

// The failure of a finished perform, in a few words; empty when it went well.
std::string performFailure(CURL* handle, CURLcode code, const Answer& answer) {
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
    if (answer.wantRange && (status != 206 || answer.stored != answer.expectLength)) {
        return answer.stored != answer.expectLength
                   ? "the range came short (" + std::to_string(answer.stored) + " of " +
                         std::to_string(answer.expectLength) + " bytes)"
                   : "the server ignored the range (HTTP " + std::to_string(status) + ")";
    }
    if (status < 200 || status >= 300) {
        return "HTTP " + std::to_string(status);
    }
    return {};
}

}  // namespace

bool fetchRanges(const std::string& url, const std::vector<ByteRange>& ranges,
                 std::uint64_t totalBytes, const std::string& path,
                 const std::function<void(std::uint64_t)>& progress, RangeFetchResult& result) {
    result = {};
    UniqueFile file(std::fopen(path.c_str(), "wb"));
    if (file == nullptr) {
        result.failure = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    EasyHandle handle(curl_easy_init());
    if (handle == nullptr) {
        result.failure = "no transfer handle";
        return false;
    }
    for (const ByteRange& range : ranges) {
        if (range.length == 0 || range.first >= totalBytes ||
            range.length > totalBytes - range.first) {
            result.failure = "a range outside the file";
            return false;
        }
        Answer answer;
        answer.handle = handle.get();
        answer.file = file.get();
        answer.expectFirst = range.first;
        answer.expectLength = range.length;
        answer.expectTotal = totalBytes;
        answer.wantRange = true;
        answer.progress = &progress;
        answer.storedBefore = result.storedBytes;
        curl_easy_reset(handle.get());
        setCommonOptions(handle.get(), url, answer);
        const std::string header =
            std::to_string(range.first) + "-" + std::to_string(range.first + range.length - 1);
        curl_easy_setopt(handle.get(), CURLOPT_RANGE, header.c_str());
        CURLcode code = curl_easy_perform(handle.get());
        result.storedBytes += answer.stored;
        std::string failure = performFailure(handle.get(), code, answer);
        if (!failure.empty()) {
            result.failure = failure;
            return false;
        }
    }
    if (std::fclose(file.release()) != 0) {
        result.failure = std::string("cannot write: ") + std::strerror(errno);
        return false;
    }
    return true;
}

bool fetchSmallFile(const std::string& url, const std::string& path, std::uint64_t limitBytes,
                    std::string& failure) {
    UniqueFile file(std::fopen(path.c_str(), "wb"));
    if (file == nullptr) {
        failure = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    EasyHandle handle(curl_easy_init());
    if (handle == nullptr) {
        failure = "no transfer handle";
        return false;
    }
    Answer answer;
    answer.handle = handle.get();
    answer.file = file.get();
    answer.expectLength = limitBytes;
    setCommonOptions(handle.get(), url, answer);
    curl_easy_setopt(handle.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limitBytes));
    CURLcode code = curl_easy_perform(handle.get());
    failure = code == CURLE_FILESIZE_EXCEEDED ? "more than " + std::to_string(limitBytes) + " bytes"
                                              : performFailure(handle.get(), code, answer);
    if (failure.empty() && std::fclose(file.release()) != 0) {
        failure = std::string("cannot write: ") + std::strerror(errno);
    }
    return failure.empty();
}
