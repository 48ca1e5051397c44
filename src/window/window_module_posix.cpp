// Loading the window module.
//
// The module is looked for only in the folder of the program's own file
// (/proc/self/exe), never through the working directory, LD_LIBRARY_PATH or
// the loader's search path: the updater runs in the game folder, which every
// download writes to, so a module found there would let a manifest entry or
// whoever starts the program in a folder of their choosing run code in it.
// The program's own folder is as trusted as the program file itself. The file
// is opened once, checked to be a regular file, and loaded through that same
// descriptor, so what was checked is what is loaded. It is never unloaded:
// the window lives until the process exits.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "window/window_module.h"
#include "base/unique_fd.h"

namespace {

// A descriptor closed on every way out.
void note(const std::string& why) {
    std::fprintf(stderr, "ravelkin-updater: no window (%s); the progress follows here.\n",
                 why.c_str());
}

// The folder of the running program's file, with its trailing slash; empty when unknown.
std::string ownFolder() {
    char path[4096];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof path) {
        return {};
    }
    const std::string self(path, static_cast<std::size_t>(length));
    const std::size_t slash = self.rfind('/');
    return slash == std::string::npos ? std::string() : self.substr(0, slash + 1);
}

}  // namespace

UpdaterWindow* openWindowModule(int* argc, char*** argv) {
    const std::string folder = ownFolder();
    if (folder.empty()) {
        note("the program's own folder is unknown");
        return nullptr;
    }
    const std::string path = folder + RAVELKIN_WINDOW_MODULE_FILE;
    // O_NONBLOCK: a FIFO put in its place must not hang the start.
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (file.get() < 0) {
        note(path + ": " + std::strerror(errno));
        return nullptr;
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        note(path + " is not a regular file");
        return nullptr;
    }
    const std::string loadPath = "/proc/self/fd/" + std::to_string(file.get());
    void* module = ::dlopen(loadPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        const char* error = ::dlerror();
        note(path + ": " + (error != nullptr ? error : "cannot be loaded"));
        return nullptr;
    }
    auto* open = reinterpret_cast<OpenWindowEntry*>(::dlsym(module, WINDOW_MODULE_ENTRY));
    if (open == nullptr) {
        note(path + " has no " + WINDOW_MODULE_ENTRY);
        return nullptr;
    }
    return open(WINDOW_MODULE_INTERFACE, RAVELKIN_VERSION, argc, argv);
}
