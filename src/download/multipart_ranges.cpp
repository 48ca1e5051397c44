/*
 * Parses the headers of a multipart/byteranges answer and runs its body through a byte-driven
 * state machine. contentRangeMatches and multipartBoundary read a single header line; feed walks
 * the body from delimiter to headers to data and back, and judges each part's Content-Range with
 * the same matcher. State lives in the object between calls, so a delimiter, header line or part
 * may be cut anywhere by the pieces fed in. Data reaches the sink only after the part's range has
 * matched, and a failure is final.
 */
#include "download/multipart_ranges.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <utility>

namespace {

// Counts the bytes before the line feed, a carriage return included: byte 1025 of a line is
// refused.
constexpr std::size_t MAX_HEADER_LINE = 1024;
// Counted afresh for each part; the blank line that ends the headers is not counted.
constexpr std::size_t MAX_HEADER_LINES = 16;
constexpr std::size_t MAX_SKIPPED = 64;

// The value of a header line whose name is `name` (lower case, with the colon), trimmed; or none.
bool headerValue(std::string_view line, std::string_view name, std::string_view& value) {
    // Must come before the loop, which reads line[i] for every character of name.
    if (line.size() < name.size()) {
        return false;
    }
    for (std::size_t i = 0; i < name.size(); ++i) {
        // The cast matters: std::tolower is undefined for a negative char other than EOF.
        if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) {
            return false;
        }
    }
    // value is a view into line and is good only as long as line's own storage.
    value = line.substr(name.size());
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!value.empty() && space(value.front())) {
        value.remove_prefix(1);
    }
    while (!value.empty() && space(value.back())) {
        value.remove_suffix(1);
    }
    return true;
}

bool parseNumber(std::string_view text, std::uint64_t& value) {
    // from_chars takes no leading blank or plus sign and reports overflow; the end check below
    // refuses trailing text. So "12a" fails, and so does the "*" of an unknown total.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

}  // namespace

bool contentRangeValueMatches(std::string_view value, const ByteRange& range, std::uint64_t total) {
    if (value.substr(0, 6) != "bytes ") {
        return false;
    }
    value.remove_prefix(6);
    // For "bytes 100-149/1000" the rest is "100-149/1000": dash is 3, slash is 7, and the middle
    // number is the 3 characters from 4, "149". It matches first 100, length 50, total 1000, as
    // 149 + 1 == 100 + 50. Requiring dash < slash keeps slash - dash - 1 from wrapping around.
    const std::size_t dash = value.find('-');
    const std::size_t slash = value.find('/');
    std::uint64_t first = 0, last = 0, size = 0;
    return dash != std::string_view::npos && slash != std::string_view::npos && dash < slash &&
           parseNumber(value.substr(0, dash), first) &&
           parseNumber(value.substr(dash + 1, slash - dash - 1), last) &&
           parseNumber(value.substr(slash + 1), size) && first == range.first &&
           last + 1 == range.first + range.length && size == total;
}

bool contentRangeMatches(std::string_view headerLine, const ByteRange& range, std::uint64_t total) {
    std::string_view value;
    return headerValue(headerLine, "content-range:", value) &&
           contentRangeValueMatches(value, range, total);
}

bool multipartBoundary(std::string_view headerLine, std::string& boundary) {
    std::string_view value;
    if (!headerValue(headerLine, "content-type:", value)) {
        return false;
    }
    // The lower-case copy is just for searching. It has the same length as value, so at fits both,
    // and the boundary is cut from value because its case counts when delimiters are compared.
    std::string lower(value);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::size_t at = lower.find("boundary=");
    if (lower.rfind("multipart/byteranges", 0) != 0 || at == std::string::npos) {
        return false;
    }
    // 9 is the length of "boundary=". From "boundary=ABC ; x=1" the unquoted branch takes "ABC "
    // up to the semicolon, then trims it to "ABC"; a quoted boundary is taken as it stands between
    // its quotes.
    std::string_view rest = value.substr(at + 9);
    if (!rest.empty() && rest.front() == '"') {
        const std::size_t close = rest.find('"', 1);
        if (close == std::string_view::npos) {
            return false;
        }
        rest = rest.substr(1, close - 1);
    } else {
        rest = rest.substr(0, rest.find(';'));
        while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) {
            rest.remove_suffix(1);
        }
    }
    if (rest.empty() || rest.size() > 70) {
        return false;
    }
    // boundary is written only on success, so a caller may try header after header without losing
    // one already found.
    boundary = std::string(rest);
    return true;
}

MultipartRanges::MultipartRanges(std::string boundary, std::vector<ByteRange> expected,
                                 std::uint64_t total)
    : boundary_(std::move(boundary)), expected_(std::move(expected)), total_(total) {}

// Returns false so that callers can fail and return in one statement. FAILED is never left again.
bool MultipartRanges::fail(std::string why) {
    state_ = State::FAILED;
    failure_ = std::move(why);
    return false;
}

// Called at each line feed of a part's headers, with the line so far in line_ and the line feed
// left out. A bare line feed ends a line as well as CR LF does. A blank line switches to DATA,
// provided the range was seen.
bool MultipartRanges::headerLineDone() {
    if (!line_.empty() && line_.back() == '\r') {
        line_.pop_back();
    }
    if (!line_.empty()) {
        if (++headerLines_ > MAX_HEADER_LINES) {
            return fail("a part has too many header lines");
        }
        // Indexing expected_ is sound here because HEADERS is entered only while part_ is below
        // its size. Other headers, such as Content-Type, are passed over; a Content-Range that
        // differs ends the body before any of the part's data is stored.
        if (contentRangeMatches(line_, expected_[part_], total_)) {
            rangeSeen_ = true;
        } else if (std::string_view value; headerValue(line_, "content-range:", value)) {
            return fail("the server sent another range");
        }
        line_.clear();
        return true;
    }
    if (!rangeSeen_) {
        return fail("a part without its Content-Range");
    }
    state_ = State::DATA;
    left_ = expected_[part_].length;
    return true;
}

bool MultipartRanges::feed(const char* data, std::size_t size, const Sink& sink) {
    std::size_t i = 0;
    while (i < size) {
        const char c = data[i];
        switch (state_) {
            case State::START:
                // Up to two line-end bytes may precede the first delimiter; a third falls through
                // and fails the delimiter match.
                if ((c == '\r' || c == '\n') && ++skipped_ <= 2) {
                    ++i;
                    break;
                }
                // The first delimiter has no line end of its own here, as START has skipped it.
                // The byte c is not consumed: i stays, and the next turn compares it with
                // literal_[0].
                literal_ = "--" + boundary_;
                matched_ = 0;
                state_ = State::DELIMITER;
                break;
            case State::DELIMITER:
                // matched_ outlives the call, so a delimiter split over two pieces goes on where
                // it stopped.
                if (c != literal_[matched_]) {
                    return fail("the multipart body is malformed");
                }
                ++i;
                if (++matched_ == literal_.size()) {
                    state_ = State::AFTER_DELIMITER;
                    line_.clear();
                }
                break;
            case State::AFTER_DELIMITER:
                // Two bytes tell what the delimiter was: "--" closes the body, CR LF opens another
                // part. They are gathered in line_ since they may come in separate pieces.
                line_ += c;
                ++i;
                if (line_.size() < 2) {
                    break;
                }
                if (line_ == "--") {
                    if (part_ != expected_.size()) {
                        return fail("the server left out ranges");
                    }
                    state_ = State::END;
                    // START used the same counter for leading line ends, so the epilogue must
                    // begin from zero.
                    skipped_ = 0;
                } else if (line_ == "\r\n") {
                    if (part_ == expected_.size()) {
                        return fail("the server sent more parts than asked");
                    }
                    state_ = State::HEADERS;
                    headerLines_ = 0;
                    rangeSeen_ = false;
                } else {
                    return fail("the multipart body is malformed");
                }
                line_.clear();
                break;
            case State::HEADERS:
                ++i;
                if (c != '\n') {
                    if (line_.size() >= MAX_HEADER_LINE) {
                        return fail("a part's header line is too long");
                    }
                    line_ += c;
                } else if (!headerLineDone()) {
                    return false;
                }
                break;
            case State::DATA: {
                // The minimum is taken in 64 bits because left_ may exceed std::size_t; the result
                // is at most size - i, so the cast loses nothing. With 100 bytes left and 40 in
                // the piece, the sink gets 40 and the state stays DATA.
                const auto count =
                    static_cast<std::size_t>(std::min<std::uint64_t>(left_, size - i));
                if (!sink(data + i, count)) {
                    return fail("cannot write the part");
                }
                i += count;
                left_ -= count;
                if (left_ == 0) {
                    ++part_;
                    // The line end before a later delimiter belongs to the delimiter, not to the
                    // data. This is also the way out of the last part, where "--" must follow the
                    // boundary.
                    literal_ = "\r\n--" + boundary_;
                    matched_ = 0;
                    state_ = State::DELIMITER;
                }
                break;
            }
            case State::END:
                // A final CR LF already uses two of these bytes.
                if (++skipped_ > MAX_SKIPPED) {
                    return fail("bytes after the last part");
                }
                ++i;
                break;
            case State::FAILED:
                return false;
        }
    }
    // Matters for an empty piece: the loop does not run, yet an earlier failure must still be
    // reported.
    return state_ != State::FAILED;
}
