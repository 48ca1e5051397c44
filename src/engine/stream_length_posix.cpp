#include "engine/stream_length.h"

#include <sys/stat.h>

std::int64_t streamLength(std::FILE* stream) {
    struct stat status {};
    if (::fstat(fileno(stream), &status) != 0 || status.st_size < 0) {
        return -1;
    }
    return static_cast<std::int64_t>(status.st_size);
}
