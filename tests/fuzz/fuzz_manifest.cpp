// Fuzzes the manifest reader, the line splitter and the number fields against
// a plain reference of the same rules.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "download/transfer_state.h"
#include "fuzz_require.h"
#include "formats/manifest.h"

namespace {

// The text-stream rules written the simple way: cut at 0x1A, a CR directly
// before an LF dropped, lines at LF, empty lines skipped.
std::vector<std::string> referenceLines(const std::string& input) {
    // With no 0x1A, find gives npos and substr keeps the whole input.
    std::string text = input.substr(0, input.find('\x1a'));
    std::vector<std::string> lines;
    std::string line;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only the CR right before the LF goes: "a\r\r\n" gives "a\r". A CR at the end of the text
        // stays, also when a 0x1A followed it.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            continue;
        }
        if (text[i] == '\n') {
            if (!line.empty()) {
                lines.push_back(line);
            }
            line.clear();
        } else {
            line.push_back(text[i]);
        }
    }
    // The last line counts without a closing LF.
    if (!line.empty()) {
        lines.push_back(line);
    }
    return lines;
}

// atol on a 32-bit long, digit by digit with a wide cap.
template <typename Int>
Int referenceNumber(const std::string& text, long double low, long double high) {
    // Covers the empty text and one of blanks only; both give 0, and text[at] below then exists.
    std::size_t at = text.find_first_not_of(" \t\n\v\f\r");
    if (at == std::string::npos) {
        return 0;
    }
    bool negative = text[at] == '-';
    if (text[at] == '-' || text[at] == '+') {
        ++at;
    }
    long double value = 0;
    // After a lone sign, at may equal the size, so the length is checked before the byte is read.
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        value = value * 10 + (text[at] - '0');
        // The cap lies far beyond both 64-bit ends, so the clamp below gives the same answer while
        // the value stays finite however many digits follow.
        if (value > 1e30L) {
            value = 1e30L;
        }
    }
    if (negative) {
        value = -value;
    }
    // Clamped before the cast, as converting a floating value that does not fit the integer type
    // is undefined.
    if (value > high) {
        return static_cast<Int>(high);
    }
    if (value < low) {
        return static_cast<Int>(low);
    }
    return static_cast<Int>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> expected = referenceLines(input);

    // The stream is opened for reading only, so the const_cast leads to no write. It reads from
    // input's own buffer, which must live until fclose.
    std::FILE* stream = fmemopen(const_cast<char*>(input.data()), input.size(), "rb");
    if (size == 0) {
        stream = std::tmpfile();  // fmemopen refuses a zero length
    }
    require(stream != nullptr, "stream opens");
    ManifestReader reader(stream);
    std::size_t seen = 0;
    std::size_t reads = 0;
    while (!reader.atEnd()) {
        // Turns a reader that makes no headway into a failure instead of a hang. Two LFs take
        // three reads, the last one meeting the end, within the 4 allowed.
        require(++reads <= size + 2, "the reading loop ends");
        reader.readLine(currentFile);
        // The reader hands out empty lines, while the reference leaves them out.
        if (currentFile.empty()) {
            continue;
        }
        // The count is checked first, so a line too many fails here instead of indexing past the
        // reference.
        require(seen < expected.size() && currentFile == expected[seen], "line as the rules say");
        ++seen;
        // Copied before the split, which leaves only the last field in currentFile.
        const std::string line = currentFile;
        ManifestEntry entry = splitManifestLine(currentFile);
        require(!entry.empty(), "an entry has a field");
        require(currentFile == entry.back(), "currentFile holds the last field");
        std::string joined;
        for (std::size_t i = 0; i < entry.size(); ++i) {
            require(entry[i].find(',') == std::string::npos, "no comma inside a field");
            joined += (i ? "," : "") + entry[i];
            // Each field goes through both number readers, names included, so texts that are not
            // numbers are covered as well.
            require(parseManifestNumber(entry[i]) ==
                        referenceNumber<std::int32_t>(entry[i], -2147483648.0L, 2147483647.0L),
                    "parseManifestNumber");
            require(parseManifestLength(entry[i]) ==
                        referenceNumber<std::int64_t>(entry[i], -9223372036854775808.0L,
                                                      9223372036854775807.0L),
                    "parseManifestLength");
        }
        require(joined == line, "fields joined give the line");
    }
    // Catches lines lost at the end, which the check inside the loop cannot see.
    require(seen == expected.size(), "every line read");
    std::fclose(stream);
    return 0;
}
