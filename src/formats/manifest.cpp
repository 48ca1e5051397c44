/*
 * Turns the manifest's bytes into lines, fields and numbers. ManifestReader pulls single bytes
 * through nextByte, which settles line ends and the end of the text, so readLine only has to look
 * for LF or EOF. splitManifestLine then cuts a line at its commas, and the two number parsers
 * share one saturating reader that differs only in its bounds.
 */
#include "formats/manifest.h"

#include <limits>
#include <type_traits>

#include "base/stdio_unlocked.h"

namespace {

constexpr int CR = 0x0D;
constexpr int LF = 0x0A;
constexpr int END_OF_TEXT = 0x1A;

bool isManifestSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// atol's reading, saturating to [minimum, maximum] however many digits follow.
template <typename Int>
Int parseSaturating(const std::string& text) {
    constexpr Int MAXIMUM = std::numeric_limits<Int>::max();
    std::size_t at = 0;
    while (at < text.size() && isManifestSpace(text[at])) {
        ++at;
    }
    bool negative = false;
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) {
        negative = text[at] == '-';
        ++at;
    }
    // The magnitude is capped one above MAXIMUM, which is exactly the negative bound.
    using Unsigned = std::make_unsigned_t<Int>;
    constexpr Unsigned CAP = static_cast<Unsigned>(MAXIMUM) + 1;
    Unsigned magnitude = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        Unsigned digit = static_cast<Unsigned>(text[at] - '0');
        // The test runs before the multiplication, so nothing wraps. For 32 bits CAP is
        // 2147483648: after 214748364 a digit 8 gives exactly CAP, while a 9 exceeds (CAP - 9) /
        // 10 = 214748363 and is set to CAP. Once there, further digits keep it at CAP.
        magnitude = magnitude > (CAP - digit) / 10 ? CAP : magnitude * 10 + digit;
    }
    if (negative) {
        // CAP itself does not fit in Int, so the minimum is returned directly instead of by
        // negation.
        return magnitude == CAP ? std::numeric_limits<Int>::min()
                                : static_cast<Int>(-static_cast<Int>(magnitude));
    }
    return magnitude >= CAP ? MAXIMUM : static_cast<Int>(magnitude);
}

}  // namespace

int ManifestReader::nextByte() {
    if (ended_) {
        return EOF;
    }
    int c = pending_;
    pending_ = EOF;
    if (c == EOF) {
        c = getcUnlocked(stream_);
    }
    if (c == EOF || c == END_OF_TEXT) {
        ended_ = true;
        return EOF;
    }
    if (c == CR) {
        int next = getcUnlocked(stream_);
        if (next == LF) {
            return LF;
        }
        if (next == EOF) {
            // The CR still belongs to the line; the end follows it.
            ended_ = true;
        }
        // The byte after a lone CR goes through the same rules on the next call: CR CR LF yields
        // one CR, then LF.
        pending_ = next;
    }
    return c;
}

void ManifestReader::readLine(std::string& line) {
    line.clear();
    lineCut_ = false;
    for (;;) {
        int c = nextByte();
        if (c == EOF || c == LF) {
            return;
        }
        if (line.size() < maxLineBytes_) {
            line.push_back(static_cast<char>(c));
        } else {
            lineCut_ = true;
        }
    }
}

ManifestEntry splitManifestLine(std::string& line, std::size_t maxFields) {
    ManifestEntry fields;
    std::size_t start = 0;
    for (std::size_t comma; fields.size() + 1 < maxFields &&
                            (comma = line.find(',', start)) != std::string::npos;
         start = comma + 1) {
        fields.emplace_back(line, start, comma - start);
    }
    if (std::size_t comma = line.find(',', start); comma != std::string::npos) {
        line.erase(comma);  // fields past maxFields
    }
    // The tail had to go first, while start and comma still index the whole line. With maxFields
    // 2, "a,b,c" becomes "a,b" and then "b".
    line.erase(0, start);
    fields.push_back(line);
    return fields;
}

std::int32_t parseManifestNumber(const std::string& text) {
    return parseSaturating<std::int32_t>(text);
}

std::int64_t parseManifestLength(const std::string& text) {
    return parseSaturating<std::int64_t>(text);
}
