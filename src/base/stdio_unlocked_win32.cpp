/*
 * Forwards to the Microsoft runtime's _getc_nolock, which returns EOF at the end or on error.
 */
#include "base/stdio_unlocked.h"

int getcUnlocked(std::FILE* stream) {
    return _getc_nolock(stream);
}
