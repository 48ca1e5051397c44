// Writing the files the run put in place out to the disk while it goes on, so that the run's one
// flush at its end has little left to wait for.
#pragma once

#include <cstdint>
#include <string>

// Notes a file just put in place, of sizeBytes. Once a batch is noted (some
// MiB, or many files), a thread of its own asks the system to begin writing
// those files out (Linux: sync_file_range), without waiting for the disk.
// Only the files put in place: a download, rewritten or removed soon after,
// never reaches the disk. Where the system has no such call (Windows flushes
// each file as it replaces it) nothing is done. Never waits for the disk.
void writeBehind(const std::string& path, std::int64_t sizeBytes);

// Forgets the files noted and not yet begun: the caller flushes them all
// itself now (and the working folder may change after).
void forgetWriteBehind();
