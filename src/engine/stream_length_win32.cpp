/*
 * The length comes from the descriptor beneath the C stream, so the cut flushes buffered bytes
 * before it compares position and length.
 */
#include "engine/stream_length.h"

#include <io.h>
#include <sys/stat.h>

std::int64_t streamLength(std::FILE* stream) {
    struct _stat64 status {};
    if (_fstat64(_fileno(stream), &status) != 0 || status.st_size < 0) {
        return -1;
    }
    return static_cast<std::int64_t>(status.st_size);
}

bool cutStreamAtPosition(std::FILE* stream) {
    if (std::fflush(stream) != 0) {
        return false;
    }
    const std::int64_t position = _ftelli64(stream);
    const std::int64_t length = streamLength(stream);
    if (position < 0 || length < 0) {
        return false;
    }
    // _chsize_s also pads a short file with zeros, hence the comparison first; zero means success.
    return length <= position || _chsize_s(_fileno(stream), position) == 0;
}
