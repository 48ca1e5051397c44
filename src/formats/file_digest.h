// Length and CRC-32 of a file, read in large blocks into one reused page-aligned buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/file_reader.h"
#include "base/file_stamp.h"

struct FileDigest {
    std::int64_t lengthBytes = 0;
    std::uint32_t crc32 = 0;
};

// zlib-compatible CRC-32 (ISA-L where built with it); crc is the running value, 0 to start.
std::uint32_t updateCrc32(std::uint32_t crc, const void* data, std::size_t lengthBytes);

// Measures a regular file: its length as the open descriptor reports it and
// the CRC-32 of that many bytes. False when the file cannot be opened, is not
// a regular file (a directory, a FIFO, a device), or cannot be read whole.
// A file of 16 MiB or more is read in up to four ranges on helper threads,
// joined before it returns. Not thread-safe: all callers share the buffers,
// and the update run is the only caller. With stamp, also takes the open
// file's stamp before the first byte is read: a change during the read then
// shows in the next look.
bool digestFile(const char* path, FileDigest& digest, FileStamp* stamp = nullptr);

// The same in one range, read into buffer (of bufferBytes, at least 1): thread-safe when each
// caller brings its own buffer.
bool digestFileWith(const char* path, FileDigest& digest, FileStamp* stamp, unsigned char* buffer,
                    std::size_t bufferBytes);

// CRC-32 of length bytes of file (a POSIX descriptor converts) from offset,
// read by offset into buffer (of bufferBytes, at least 1); false when they
// cannot all be read (a read error, or the file shrank). Thread-safe when each
// caller brings its own buffer.
bool crc32OfFileRange(FileHandle file, std::int64_t offset, std::int64_t length,
                      unsigned char* buffer, std::size_t bufferBytes, std::uint32_t& crc);
