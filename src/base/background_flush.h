// Flushing the game folder's file system while the run goes on, so that the run's one flush at
// its end has little left to wait for.
#pragma once

#include <cstdint>

// Bytes written between two flushes asked for in the background.
inline constexpr std::int64_t BACKGROUND_FLUSH_BYTES = std::int64_t{32} << 20;

// Notes bytes written into the file system of the working folder. Once
// BACKGROUND_FLUSH_BYTES are noted since the last flush began and none is
// running, a thread of its own flushes that file system (flushFileSystemOf).
// Never waits for the disk; a flush is only ever begun earlier than the
// caller's own.
void noteWrittenForFlush(std::int64_t bytes);
