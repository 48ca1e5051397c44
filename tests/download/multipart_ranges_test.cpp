// The multipart/byteranges answer to several ranges: split at any byte into exactly the parts asked
// for, and every departure refused.
#include <gtest/gtest.h>

#include "download/multipart_ranges.h"

namespace {

// A range is a first offset and a length, while Content-Range names the last byte inclusively:
// {10, 5} is 10-14. The three lengths add up to 16 bytes.
const std::vector<ByteRange> ASKED = {{10, 5}, {100, 3}, {4000, 8}};
constexpr std::uint64_t TOTAL = 5000;

// The line break in front belongs to the delimiter, not to the bytes before it, so parts join end
// to end. The total is spelled out here and must agree with TOTAL.
std::string part(const std::string& range, const std::string& bytes) {
    return "\r\n--XYZ\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes " + range +
           "/5000\r\n\r\n" + bytes;
}

// What nginx sends for ASKED.
std::string goodBody() {
    return part("10-14", "AAAAA") + part("100-102", "BBB") + part("4000-4007", "CCCCCCCC") +
           "\r\n--XYZ--\r\n";
}

struct Fed {
    bool ok = false;
    bool complete = false;
    std::string stored;
    std::string failure;
};

// Each call starts a new parser and stops at the first refusal. The step must not be 0, or the
// loop would never end.
Fed feedInSteps(const std::string& body, std::size_t step) {
    MultipartRanges parts("XYZ", ASKED, TOTAL);
    Fed fed;
    fed.ok = true;
    for (std::size_t at = 0; at < body.size() && fed.ok; at += step) {
        // The last piece is cut to what is left: the 285 bytes of goodBody in steps of 7 end with
        // a piece of 5.
        fed.ok = parts.feed(body.data() + at, std::min(step, body.size() - at),
                            [&](const char* data, std::size_t size) {
                                fed.stored.append(data, size);
                                return true;
                            });
    }
    fed.complete = parts.complete();
    fed.failure = parts.failure();
    return fed;
}

// Changes only the first occurrence, so "Content-Type" alters the first part and leaves the
// others. The text searched for must occur: otherwise find returns npos and replace throws.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
}

TEST(MultipartRanges, PartsComeOutWhateverTheSplit) {
    // A step of 1 splits every delimiter and header at each byte; 1000 exceeds the whole body,
    // which then arrives in one call.
    for (std::size_t step : {1u, 2u, 7u, 1000u}) {
        Fed fed = feedInSteps(goodBody(), step);
        EXPECT_TRUE(fed.ok && fed.complete) << step << ": " << fed.failure;
        EXPECT_EQ(fed.stored, "AAAAABBBCCCCCCCC") << step;
    }
}

TEST(MultipartRanges, DeparturesAreRefused) {
    const std::string good = goodBody();
    std::string manyLines;
    // Each line is only 6 bytes, so the case turns on the number of lines, not on their length.
    for (int i = 0; i < 40; ++i) {
        manyLines += "A: b\r\n";
    }
    struct Case {
        const char* what;
        std::string body;
        bool stopsAtOnce;  // false: ends incomplete without a refusal yet
    };
    // The last two cases are beginnings of a good body, so more bytes could still complete them:
    // one ends after two of the three B, the other right after the last "--XYZ".
    const Case cases[] = {
        {"another range", replaced(good, "100-102", "101-103"), true},
        {"another total", replaced(good, "100-102/5000", "100-102/5001"), true},
        {"a part left out", part("10-14", "AAAAA") + part("4000-4007", "CCCCCCCC"), true},
        {"a part too many", replaced(good, "\r\n--XYZ--", part("1-1", "D") + "\r\n--XYZ--"), true},
        {"a part longer than its range", replaced(good, "BBB", "BBBB"), true},
        {"another boundary", replaced(good, "--XYZ\r\nContent-Type", "--XYW\r\nContent-Type"),
         true},
        {"no Content-Range", replaced(good, "Content-Range: bytes 10-14/5000\r\n", ""), true},
        {"a header line too long",
         replaced(good, "Content-Type: application/octet-stream", "X: " + std::string(2000, 'x')),
         true},
        {"too many header lines", replaced(good, "Content-Type", manyLines + "Content-Type"), true},
        {"a long epilogue", good + std::string(100, 'e'), true},
        {"cut off in a part", good.substr(0, good.find("BBB") + 2), false},
        {"no closing delimiter", good.substr(0, good.size() - 4), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fed fed = feedInSteps(c.body, 3);
        EXPECT_FALSE(fed.complete);
        EXPECT_EQ(!fed.ok, c.stopsAtOnce) << fed.failure;
        // Parts before the departure may already have been handed on, but never more than the 16
        // bytes asked for.
        EXPECT_LE(fed.stored.size(), 16u);
    }
}

TEST(MultipartRanges, HeadersSayWhatAPartHolds) {
    EXPECT_TRUE(contentRangeMatches("Content-Range: bytes 10-14/5000\r\n", {10, 5}, 5000));
    EXPECT_TRUE(contentRangeMatches("content-range:bytes 10-14/5000", {10, 5}, 5000));
    // An unknown total is no match, even when the range itself is right.
    EXPECT_FALSE(contentRangeMatches("Content-Range: bytes 10-14/*", {10, 5}, 5000));
    EXPECT_FALSE(contentRangeMatches("Content-Range: bytes 10-15/5000", {10, 5}, 5000));
    EXPECT_FALSE(contentRangeMatches("Content-Length: 5", {10, 5}, 5000));
    std::string boundary;
    EXPECT_TRUE(multipartBoundary(
        "Content-Type: multipart/byteranges; boundary=00000000000000000001\r\n", boundary));
    EXPECT_EQ(boundary, "00000000000000000001");
    EXPECT_TRUE(
        multipartBoundary("content-type: multipart/byteranges; boundary=\"a b\"", boundary));
    EXPECT_EQ(boundary, "a b");
    EXPECT_FALSE(multipartBoundary("Content-Type: application/octet-stream", boundary));
    EXPECT_FALSE(multipartBoundary("Content-Type: multipart/byteranges", boundary));
}

}  // namespace
