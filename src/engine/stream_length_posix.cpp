/*
 * Both calls work on the descriptor beneath the C stream, so the cut flushes buffered bytes first
 * and only then compares the stream's position with the file's length.
 */
#include "engine/stream_length.h"

#include <sys/stat.h>
#include <unistd.h>

std::int64_t streamLength(std::FILE* stream) {
    struct stat status {};
    if (::fstat(fileno(stream), &status) != 0 || status.st_size < 0) {
        return -1;
    }
    return static_cast<std::int64_t>(status.st_size);
}

bool cutStreamAtPosition(std::FILE* stream) {
    if (std::fflush(stream) != 0) {
        return false;
    }
    const std::int64_t position = ::ftello(stream);
    const std::int64_t length = streamLength(stream);
    if (position < 0 || length < 0) {
        return false;
    }
    // A file that is not longer is left alone, since ftruncate would also lengthen one.
    return length <= position || ::ftruncate(fileno(stream), static_cast<off_t>(position)) == 0;
}
