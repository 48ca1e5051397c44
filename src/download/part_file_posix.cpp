#include <sys/stat.h>
#include <unistd.h>

#include "download/part_file.h"

long long partFileLength(const std::string& path) {
    struct stat status {};
    // A link or a file with another name is no part of ours: never continued through.
    if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink != 1) {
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
