// Writing a file by offset from several threads at once, as the side-by-side inflate of a piece
// stream needs it; one implementation per platform. The file comes from createScratchHandle
// (base/scratch_file.h) and is read back with readFileAt (base/file_reader.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/file_reader.h"  // FileHandle, NO_FILE

// Writes all size bytes of data at offset, retrying short and interrupted
// writes; the file's own position is neither used nor moved. False on an
// error (errno set on POSIX). Safe from several threads on one handle.
bool writeFileAt(FileHandle file, const void* data, std::size_t size, std::int64_t offset);

// Closes a file written with writeFileAt; false when the close reports an
// error (a write that did not reach the file). The handle is gone either way.
bool closeWrittenFile(FileHandle file);
