// What a look at a file without reading it tells: size, times and identity, as the
// record of the local check keeps them; one implementation per platform.
#pragma once

#include <cstdint>

#include "base/file_reader.h"

// Times are nanoseconds since 1970-01-01 UTC on every platform.
struct FileStamp {
    std::int64_t sizeBytes = 0;
    std::int64_t modifiedNs = 0;  // last write of the bytes (mtime)
    std::int64_t changedNs = 0;   // last change of the bytes or the metadata (ctime; on
                                  // Windows the ChangeTime), which utimes cannot set
    std::uint64_t device = 0;     // st_dev; the volume serial on Windows
    std::uint64_t fileIndex = 0;  // st_ino; the file index on Windows

    bool operator==(const FileStamp&) const = default;
};

// Looks at the regular file at path (following links, as opening it does).
// False when it is absent, not a regular file, or cannot be opened for
// reading where a look needs a handle (Windows).
bool stampOfPath(const char* path, FileStamp& stamp);

// The same for a file already open for reading.
bool stampOfFile(FileHandle file, FileStamp& stamp);

// The system clock, in the unit of the stamps' times.
std::int64_t fileClockNowNs();
