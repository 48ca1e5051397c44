#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "update/atomic_write.h"
#include "update/entry_name.h"
#include "update/unique_fd.h"

namespace {

bool fail(std::string* error, const std::string& what, const std::string& scratch) {
    if (error) {
        *error = what + ": " + errnoText();
    }
    if (!scratch.empty()) {
        ::unlink(scratch.c_str());
    }
    return false;
}

}  // namespace

bool writeFileAtomically(const std::string& path, std::string_view bytes, std::string* error) {
    const std::string scratch = path + std::string(DOWNLOAD_SCRATCH_SUFFIX);
    UniqueFd fd(::open(scratch.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() < 0) {
        return fail(error, "cannot create " + scratch, "");
    }
    if (!writeAll(fd.get(), bytes.data(), bytes.size())) {
        return fail(error, "cannot write " + scratch, scratch);
    }
    // Without the flush a crash after the rename may leave an empty file under path.
    if (::fsync(fd.get()) != 0) {
        return fail(error, "cannot flush " + scratch, scratch);
    }
    if (!fd.reset()) {
        return fail(error, "cannot close " + scratch, scratch);
    }
    if (std::rename(scratch.c_str(), path.c_str()) != 0) {
        return fail(error, "cannot rename " + scratch + " to " + path, scratch);
    }
    // The rename itself is durable only once the folder is flushed; a failure
    // here leaves the new content in place, so it is not reported.
    syncDirectory(folderOf(path));
    return true;
}
