// Byte ranges of one file, and a small file whole, over WinHTTP (winhttp_request.h): the same
// rules as the libcurl form.
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "download/range_fetch.h"
#include "download/winhttp_request.h"
#include "update/unique_fd.h"

namespace {

constexpr DWORD READ_CHUNK_BYTES = 64 * 1024;

bool parseNumber(std::string_view text, std::uint64_t& value) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// "bytes FIRST-LAST/TOTAL" naming exactly range within a resource of totalBytes.
bool contentRangeIs(std::string_view value, const ByteRange& range, std::uint64_t totalBytes) {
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
           parseNumber(value.substr(slash + 1), total) && first == range.first &&
           last + 1 == range.first + range.length && total == totalBytes;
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
            return failure;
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
        return failure;
    }
    // An answer that is not the one asked for stores nothing.
    const long status = response.status();
    if (status >= 400) {
        return "HTTP " + std::to_string(status);
    }
    if (status != 206) {
        return "the server ignored the range (HTTP " + std::to_string(status) + ")";
    }
    if (!contentRangeIs(response.header(WINHTTP_QUERY_CONTENT_RANGE), range, totalBytes)) {
        return "the server sent another range";
    }
    const std::uint64_t before = stored;
    failure = storeBody(response, file, range.length, "the server sent more than the range", stored,
                        &progress);
    if (failure.empty() && stored - before != range.length) {
        failure = "the range came short (" + std::to_string(stored - before) + " of " +
                  std::to_string(range.length) + " bytes)";
    }
    return failure;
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
    for (const ByteRange& range : ranges) {
        if (range.length == 0 || range.first >= totalBytes ||
            range.length > totalBytes - range.first) {
            result.failure = "a range outside the file";
            return false;
        }
        result.failure =
            fetchRange(url, range, totalBytes, file.get(), progress, result.storedBytes);
        if (!result.failure.empty()) {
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
    HttpResponse response;
    if (!sendGet(url, L"", response, failure)) {
        return false;
    }
    const long status = response.status();
    if (status < 200 || status >= 300) {
        failure = "HTTP " + std::to_string(status);
        return false;
    }
    const std::string tooLong = "more than " + std::to_string(limitBytes) + " bytes";
    const long long announced = response.contentLength();
    if (announced >= 0 && static_cast<std::uint64_t>(announced) > limitBytes) {
        failure = tooLong;
        return false;
    }
    std::uint64_t stored = 0;
    failure = storeBody(response, file.get(), limitBytes, tooLong, stored, nullptr);
    if (failure.empty() && announced >= 0 && stored != static_cast<std::uint64_t>(announced)) {
        failure = "the body ended early";
    }
    if (failure.empty() && std::fclose(file.release()) != 0) {
        failure = std::string("cannot write: ") + std::strerror(errno);
    }
    return failure.empty();
}
