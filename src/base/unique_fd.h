// Owners of POSIX descriptors, and the small write/sync helpers around them (POSIX only;
// the C stream owner is in unique_file.h, for every platform).
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

#include "base/unique_file.h"

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release();
    // Closes the descriptor now; false when close reports an error (a lost write).
    bool reset();

  private:
    int fd_ = -1;
};

// Writes all of data, retrying short writes; false with errno set on failure.
bool writeAll(int fd, const void* data, std::size_t length);
// Reads up to length bytes, retrying short reads until EOF; -1 with errno on failure.
long long readFull(int fd, void* data, std::size_t length);
// fsync of the folder itself, so that a rename in it survives a crash.
bool syncDirectory(const std::string& path);
// The folder part of a path ("." for a bare name).
std::string folderOf(const std::string& path);
// "strerror(errno)" for messages.
std::string errnoText();
