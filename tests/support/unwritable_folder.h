// A folder the player may not write, for the tests of what the updater says then (POSIX).
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

// A folder the player may not write: without write permission (a player's
// account), or immutable when the tests run as root, whom permission bits do
// not stop. Undone when the case ends.
class UnwritableFolder {
  public:
    explicit UnwritableFolder(const std::string& path) : path_(path) {
        if (::geteuid() != 0) {
            locked_ = ::chmod(path.c_str(), 0555) == 0;
            words_ = std::strerror(EACCES);
            return;
        }
        const int folder = ::open(path.c_str(), O_RDONLY | O_DIRECTORY);
        int flags = 0;
        if (folder >= 0 && ::ioctl(folder, FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= FS_IMMUTABLE_FL;
            locked_ = ::ioctl(folder, FS_IOC_SETFLAGS, &flags) == 0;
            immutable_ = locked_;
        }
        if (folder >= 0) {
            ::close(folder);
        }
        words_ = std::strerror(EPERM);
    }
    ~UnwritableFolder() {
        if (!immutable_) {
            ::chmod(path_.c_str(), 0755);
            return;
        }
        const int folder = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY);
        int flags = 0;
        if (folder >= 0 && ::ioctl(folder, FS_IOC_GETFLAGS, &flags) == 0) {
            flags &= ~FS_IMMUTABLE_FL;
            ::ioctl(folder, FS_IOC_SETFLAGS, &flags);
        }
        if (folder >= 0) {
            ::close(folder);
        }
    }
    UnwritableFolder(const UnwritableFolder&) = delete;
    UnwritableFolder& operator=(const UnwritableFolder&) = delete;

    bool locked() const { return locked_; }
    // Whether the folder is unwritable now (false: this file system cannot
    // make it so for root), and strerror of what a write in it meets.
    const std::string& words() const { return words_; }

  private:
    std::string path_;
    bool locked_ = false;
    bool immutable_ = false;
    std::string words_;
};
