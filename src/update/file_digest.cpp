#include "update/file_digest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>

#ifdef RAVELKIN_WITH_ISAL
#include <isa-l.h>
#endif

namespace {

constexpr std::size_t DIGEST_BLOCK_SIZE = std::size_t{1} << 20;

// Page-aligned: unaligned destinations make the kernel's copy markedly slower.
// Static, so memory stays the same whatever the number and size of the files.
alignas(4096) unsigned char digestBuffer[DIGEST_BLOCK_SIZE];

class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

}  // namespace

std::uint32_t updateCrc32(std::uint32_t crc, const void* data, std::size_t lengthBytes) {
    const auto* bytes = static_cast<const unsigned char*>(data);
#ifdef RAVELKIN_WITH_ISAL
    return crc32_gzip_refl(crc, bytes, lengthBytes);
#else
    return static_cast<std::uint32_t>(crc32_z(crc, bytes, lengthBytes));
#endif
}

bool digestFile(const char* path, FileDigest& digest) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
    FileDescriptor file(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (file.get() < 0) {
        return false;
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return false;
    }
    ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    const std::int64_t length = status.st_size;
    std::int64_t remaining = length;
    std::uint32_t crc = 0;
    while (remaining > 0) {
        std::size_t want =
            static_cast<std::size_t>(std::min<std::int64_t>(remaining, DIGEST_BLOCK_SIZE));
        ssize_t got = ::read(file.get(), digestBuffer, want);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;  // a read error, or the file shrank under us
        }
        crc = updateCrc32(crc, digestBuffer, static_cast<std::size_t>(got));
        remaining -= got;
    }
    digest.lengthBytes = length;
    digest.crc32 = crc;
    return true;
}
