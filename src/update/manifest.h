// The manifest "update.dat": its text-stream reading, line splitting and number fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// The fields of one non-empty manifest line, in order; never empty.
// 0 name, 1 compressed size, 2 size, 3 CRC-32 (signed decimal), 4 SHA-256 (signed builds).
using ManifestEntry = std::vector<std::string>;

// Reads a binary stream with the text-stream rules of every platform: a CR
// directly before an LF is dropped, any other CR stays, a 0x1A byte ends the
// text. Does not own the stream.
class ManifestReader {
  public:
    explicit ManifestReader(std::FILE* stream) : stream_(stream) {}

    // True once the end of the text (or a read error) has been met.
    bool atEnd() const { return ended_; }
    // Empties line, then appends bytes up to the next LF (consumed, not stored)
    // or the end of the text.
    void readLine(std::string& line);

  private:
    int nextByte();
    std::FILE* stream_;
    bool ended_ = false;
    int pending_ = EOF;  // a byte read ahead after a CR
};

// Splits currentFile at its commas and returns the fields; afterwards
// currentFile holds the last field.
ManifestEntry splitManifestLine();

// True when the entry has at least count fields (a short line lacks some).
inline bool entryHasFields(const ManifestEntry& entry, std::size_t count) {
    return entry.size() >= count;
}

// atol on a 32-bit long: leading white space, an optional sign, digits; no
// digit gives 0; out of range saturates to the 32-bit bounds.
std::int32_t parseManifestNumber(const std::string& text);

// The same reading with 64-bit bounds, for comparing a size field with the
// length of a file of 2 GiB or more.
std::int64_t parseManifestLength(const std::string& text);
