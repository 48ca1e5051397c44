#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "download/part_file.h"

long long partFileLength(const std::string& path, bool* present) {
    struct stat status {};
    const bool found = ::lstat(path.c_str(), &status) == 0;
    if (present != nullptr) {
        *present = found || (errno != ENOENT && errno != ENOTDIR);  // unknown counts as there
    }
    // A link or a file with another name is no part of ours: never continued through.
    if (!found || !S_ISREG(status.st_mode) || status.st_nlink != 1) {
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
