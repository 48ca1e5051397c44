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
    // Lines are kept up to maxLineBytes; the rest of a longer one is skipped.
    explicit ManifestReader(std::FILE* stream, std::size_t maxLineBytes = SIZE_MAX)
        : stream_(stream), maxLineBytes_(maxLineBytes) {}

    // True once the end of the text (or a read error) has been met.
    bool atEnd() const { return ended_; }
    // Empties line, then appends bytes up to the next LF (consumed, not stored)
    // or the end of the text; bytes past maxLineBytes are read but not stored.
    void readLine(std::string& line);
    // True when the last line read was longer than maxLineBytes.
    bool lineCut() const { return lineCut_; }

  private:
    int nextByte();
    std::FILE* stream_;
    std::size_t maxLineBytes_;
    bool ended_ = false;
    bool lineCut_ = false;
    int pending_ = EOF;  // a byte read ahead after a CR
};

// The fields the run reads: name, compressed size, size, CRC-32, SHA-256.
inline constexpr std::size_t MANIFEST_FIELDS_USED = 5;

// Splits line at its commas and returns the first maxFields fields (the rest
// of the line is dropped); afterwards line holds the last field returned (the
// run splits in place the line buffer it shares with the worker, currentFile).
ManifestEntry splitManifestLine(std::string& line, std::size_t maxFields = SIZE_MAX);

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
