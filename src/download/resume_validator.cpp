/*
 * Reads a response's header lines into a ResponseHead, picks from it the validator a later request
 * can send, and keeps that validator in a file between runs. Header lines pass through
 * takeHeaderLine one by one, and resumeValidator or contentRangeContinues then judges the
 * collected values. The same usableValue test guards values taken from headers and values read
 * back from disk, so both obey one limit on length and characters.
 */
#include "download/resume_validator.h"

#include <cctype>
#include <cstdio>

#include "base/scratch_file.h"
#include "base/unique_file.h"

namespace {

// Far above any ETag or HTTP date a server sends.
constexpr std::size_t MAX_VALIDATOR_LENGTH = 256;

bool isPrintable(std::string_view text) {
    for (char c : text) {
        // Through unsigned char, bytes above 0x7F compare as large values and are refused, whether
        // or not plain char is signed.
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7E) {
            return false;
        }
    }
    return true;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

bool usableValue(std::string_view value) {
    return !value.empty() && value.size() <= MAX_VALIDATOR_LENGTH && isPrintable(value);
}

}  // namespace

void takeHeaderLine(ResponseHead& head, std::string_view line) {
    line = trimmed(line);
    if (line.substr(0, 5) == "HTTP/") {
        head = ResponseHead{};
        std::size_t space = line.find(' ');
        if (space != std::string_view::npos) {
            long status = 0;
            // Reads at most three digits after the first space: "HTTP/1.1 206 Partial Content"
            // gives 206. A non-digit among them resets the status to 0.
            for (std::size_t i = space + 1; i < line.size() && i < space + 4; ++i) {
                if (!std::isdigit(static_cast<unsigned char>(line[i]))) {
                    status = 0;
                    break;
                }
                status = status * 10 + (line[i] - '0');
            }
            head.status = status;
        }
        return;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
        return;
    }
    std::string_view name = trimmed(line.substr(0, colon));
    std::string_view value = trimmed(line.substr(colon + 1));
    // A refused value leaves the field as it was, so an earlier usable header of the same name
    // stays.
    if (!usableValue(value)) {
        return;
    }
    if (sameName(name, "ETag")) {
        head.etag = value;
    } else if (sameName(name, "Last-Modified")) {
        head.lastModified = value;
    } else if (sameName(name, "Accept-Ranges")) {
        head.acceptRanges = value;
    } else if (sameName(name, "Content-Range")) {
        head.contentRange = value;
    }
}

std::string resumeValidator(const ResponseHead& head) {
    if (!sameName(head.acceptRanges, "bytes")) {
        return {};
    }
    // A weak tag ("W/...") may not stand in an If-Range.
    if (!head.etag.empty() && head.etag.substr(0, 2) != "W/") {
        return head.etag;
    }
    return head.lastModified;
}

namespace {

// Reads the decimal number at text[at...]; false when there is none or it
// passes any real length. at moves past its digits.
bool readNumber(std::string_view text, std::size_t& at, long long& number) {
    const std::size_t start = at;
    number = 0;
    for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
        // Tested before the multiplication: a number up to 2^56 times ten plus a digit still fits
        // in a long long, so the sum cannot overflow.
        if (number > (static_cast<long long>(1) << 56)) {
            return false;
        }
        number = number * 10 + (text[at] - '0');
    }
    return at > start;
}

}  // namespace

bool contentRangeContinues(std::string_view contentRange, long long fromBytes) {
    if (contentRange.substr(0, 6) != "bytes ") {
        return false;
    }
    std::size_t at = 6;
    long long first = 0;
    long long last = 0;
    long long length = 0;
    if (!readNumber(contentRange, at, first) || at >= contentRange.size() ||
        contentRange[at++] != '-' || !readNumber(contentRange, at, last) ||
        at >= contentRange.size() || contentRange[at++] != '/' ||
        !readNumber(contentRange, at, length) || at != contentRange.size()) {
        return false;
    }
    return first == fromBytes && last == length - 1 && first < length;
}

std::string readValidator(const std::string& path) {
    UniqueFile file(openScratchFile(path.c_str(), ScratchMode::READ));
    if (file == nullptr) {
        return {};
    }
    // One byte more than the limit, so an overlong file reads as 257 bytes and is refused instead
    // of passing as a cut-off validator.
    char buffer[MAX_VALIDATOR_LENGTH + 1];
    std::size_t length = std::fread(buffer, 1, sizeof buffer, file.get());
    std::string validator(buffer, length);
    return usableValue(validator) ? validator : std::string();
}

bool writeValidator(const std::string& path, const std::string& validator) {
    UniqueFile file(openScratchFile(path.c_str(), ScratchMode::CREATE));
    if (file == nullptr) {
        return false;
    }
    bool written =
        std::fwrite(validator.data(), 1, validator.size(), file.get()) == validator.size();
    // fclose comes first so that the file is closed even after a short write, and its result
    // counts because buffered bytes may fail only then. release keeps UniqueFile from closing it
    // again.
    return std::fclose(file.release()) == 0 && written;
}
