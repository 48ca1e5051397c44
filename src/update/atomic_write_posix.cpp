#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "update/atomic_write.h"
#include "update/entry_name.h"

namespace {

class FdOwner {
  public:
    explicit FdOwner(int fd) : fd_(fd) {}
    ~FdOwner() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FdOwner(const FdOwner&) = delete;
    FdOwner& operator=(const FdOwner&) = delete;
    int get() const { return fd_; }
    // Closes now so that the result of close (a late write error) is seen.
    bool close() {
        int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

  private:
    int fd_;
};

bool fail(std::string* error, const std::string& what, const std::string& scratch) {
    if (error) {
        *error = what + ": " + std::strerror(errno);
    }
    if (!scratch.empty()) {
        ::unlink(scratch.c_str());
    }
    return false;
}

std::string folderOf(const std::string& path) {
    std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool writeFileAtomically(const std::string& path, std::string_view bytes, std::string* error) {
    const std::string scratch = path + std::string(DOWNLOAD_SCRATCH_SUFFIX);
    FdOwner fd(::open(scratch.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() < 0) {
        return fail(error, "cannot create " + scratch, "");
    }
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t written = ::write(fd.get(), data, left);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return fail(error, "cannot write " + scratch, scratch);
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    // Without the flush a crash after the rename may leave an empty file under path.
    if (::fsync(fd.get()) != 0) {
        return fail(error, "cannot flush " + scratch, scratch);
    }
    if (!fd.close()) {
        return fail(error, "cannot close " + scratch, scratch);
    }
    if (std::rename(scratch.c_str(), path.c_str()) != 0) {
        return fail(error, "cannot rename " + scratch + " to " + path, scratch);
    }
    // The rename itself is durable only once the folder is flushed; a failure
    // here leaves the new content in place, so it is not reported.
    FdOwner folder(::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() >= 0) {
        ::fsync(folder.get());
    }
    return true;
}
