/*
 * Forwards to POSIX getc_unlocked, so the caller must keep other threads off the stream.
 */
#include "base/stdio_unlocked.h"

int getcUnlocked(std::FILE* stream) {
    return getc_unlocked(stream);
}
