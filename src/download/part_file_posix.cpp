#include <sys/stat.h>
#include <unistd.h>

#include "download/part_file.h"

long long partFileLength(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return -1;
    }
    return static_cast<long long>(status.st_size);
}

void removeIfFile(const std::string& path) {
    // unlink never takes a folder; a link is removed, not what it names.
    if (!path.empty()) {
        ::unlink(path.c_str());
    }
}
