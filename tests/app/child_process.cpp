/*
 * Starts a program with its output on a pipe or a pseudo-terminal and gathers that output while
 * waiting for an exit, a text or a deadline. The constructor forks and keeps a non-blocking
 * descriptor in the parent; pump() alone reads it, and wait() and waitForOutput() call pump() in a
 * loop. outputFd_ becomes -1 at the end of output, and exited_ marks a child that wait() has
 * reaped, whose pid must not be signalled again. runTool() combines the PATH search, the
 * environment and a child for one short command.
 */
#include "app/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "support/test_deadline.h"

extern char** environ;

namespace {

// The null-terminated char* array that execve() takes. The pointers lead into owned, so its
// strings must stay unchanged while they are in use.
struct CStrings {
    std::vector<std::string> owned;
    std::vector<char*> pointers;
    explicit CStrings(const std::vector<std::string>& strings) : owned(strings) {
        for (std::string& s : owned) {
            pointers.push_back(s.data());
        }
        pointers.push_back(nullptr);
    }
};

}  // namespace

std::string findOnPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    // For "/a:/b" (size 5) start goes 0, 3, 6: both folders are tried, then 6 > 5 ends the loop.
    while (start <= folders.size()) {
        std::size_t end = folders.find(':', start);
        if (end == std::string::npos) {
            end = folders.size();
        }
        const std::string candidate = folders.substr(start, end - start) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    return {};
}

std::vector<std::string> environmentWith(const std::map<std::string, std::string>& changes) {
    std::vector<std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string variable = *entry;
        const std::string name = variable.substr(0, variable.find('='));
        // Inherited entries named in changes are dropped here, so a variable set below appears
        // once and one with an empty value not at all.
        if (changes.count(name) == 0) {
            result.push_back(variable);
        }
    }
    for (const auto& [name, value] : changes) {
        if (!value.empty()) {
            result.push_back(name + "=" + value);
        }
    }
    return result;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::vector<std::string>& environment, ChildStdio stdio,
                           int terminalColumns) {
    // Built before the fork, so the child has no memory to allocate before execve().
    CStrings arguments(argv);
    CStrings variables(environment);
    if (stdio == ChildStdio::TERMINAL) {
        winsize size{};
        size.ws_row = 24;
        size.ws_col = static_cast<unsigned short>(terminalColumns);
        int master = -1;
        pid_ = ::forkpty(&master, nullptr, nullptr, &size);
        // Reached in the child only. _exit() skips the exit handlers and stdio buffers copied from
        // the test; 127 is the shell's code for a command not found.
        if (pid_ == 0) {
            ::execve(arguments.pointers[0], arguments.pointers.data(), variables.pointers.data());
            ::_exit(127);
        }
        outputFd_ = master;
    } else {
        int pipeFds[2];
        // The dup2() copies on 0 to 2 lose O_CLOEXEC and survive execve(); the original
        // descriptors do not.
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
            return;
        }
        const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        const bool errorToo = stdio == ChildStdio::NULL_INPUT_PIPED_ERROR;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(devNull, 0);
            ::dup2(pipeFds[1], 1);
            ::dup2(errorToo ? pipeFds[1] : devNull, 2);
            ::execve(arguments.pointers[0], arguments.pointers.data(), variables.pointers.data());
            ::_exit(127);
        }
        ::close(devNull);
        ::close(pipeFds[1]);
        // The parent's write end is closed by now; while it was open, read() could never report
        // the end of output.
        outputFd_ = pipeFds[0];
    }
    // pump() reads until EAGAIN; a blocking descriptor would hang it once the output is drained.
    if (outputFd_ >= 0) {
        ::fcntl(outputFd_, F_SETFL, ::fcntl(outputFd_, F_GETFL) | O_NONBLOCK);
    }
}

ChildProcess::~ChildProcess() {
    // waitpid() after the kill reaps the child, so no zombie stays.
    if (pid_ > 0 && !exited_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status_, 0);
    }
    if (outputFd_ >= 0) {
        ::close(outputFd_);
    }
}

void ChildProcess::pump(int timeoutMs) {
    if (outputFd_ < 0) {
        if (timeoutMs > 0) {
            // Without this sleep the callers' loops would spin once the output has ended.
            std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
        }
        return;
    }
    pollfd watch{outputFd_, POLLIN, 0};
    if (::poll(&watch, 1, timeoutMs) <= 0) {
        return;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(outputFd_, buffer, sizeof buffer);
        if (got > 0) {
            output_.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got == 0 || (got < 0 && errno != EAGAIN)) {
            // End of output (a pseudo-terminal reports EIO once the child has gone).
            ::close(outputFd_);
            outputFd_ = -1;
        }
        return;
    }
}

std::optional<int> ChildProcess::wait(unsigned timeoutMs) {
    const Deadline deadline(timeoutMs);
    while (!exited_) {
        // WNOHANG lets output be read between checks: a child blocked on a full pipe would never
        // exit.
        const pid_t done = ::waitpid(pid_, &status_, WNOHANG);
        if (done == pid_) {
            exited_ = true;
            break;
        }
        if (deadline.passed()) {
            // The child still runs after a timeout, so wait() may be called again.
            return std::nullopt;
        }
        pump(10);
    }
    // The rest of the output; a detached grandchild may keep a pipe open, so bounded.
    const Deadline drained(500);
    while (outputFd_ >= 0 && !drained.passed()) {
        pump(20);
    }
    if (WIFEXITED(status_)) {
        return WEXITSTATUS(status_);
    }
    return std::nullopt;
}

bool ChildProcess::waitForOutput(const std::string& text, unsigned timeoutMs) {
    const Deadline deadline(timeoutMs);
    // Searches everything gathered so far, so text that came before the call counts too. An exit
    // of the child does not end the wait early.
    while (output_.find(text) == std::string::npos) {
        if (deadline.passed()) {
            return false;
        }
        pump(std::min(deadline.remainingMs(), 20));
    }
    return true;
}

void ChildProcess::type(const std::string& text) {
    if (outputFd_ >= 0) {
        // A pseudo-terminal's master end carries both directions, so the descriptor that is read
        // also takes the input.
        [[maybe_unused]] ssize_t written = ::write(outputFd_, text.data(), text.size());
    }
}

void ChildProcess::signal(int number) {
    if (pid_ > 0 && !exited_) {
        ::kill(pid_, number);
    }
}

std::optional<std::string> runTool(const std::vector<std::string>& argv, unsigned timeoutMs) {
    std::vector<std::string> full = argv;
    const std::string path = findOnPath(argv.at(0));
    if (path.empty()) {
        return std::nullopt;
    }
    // execve() does not search PATH, so it needs the full path.
    full[0] = path;
    ChildProcess tool(full, environmentWith({}), ChildStdio::NULL_INPUT_PIPED_OUTPUT);
    std::optional<int> code = tool.wait(timeoutMs);
    // An empty optional is unequal to 0 as well, so a timeout, a death by signal and a non-zero
    // exit all end here; the destructor kills a tool still running.
    if (code != 0) {
        return std::nullopt;
    }
    return tool.output();
}

bool waitForFile(const std::string& path, unsigned timeoutMs) {
    const Deadline deadline(timeoutMs);
    struct stat status {};
    // Tests existence only: the file may still be empty or half written unless its writer renames
    // it into place.
    while (::stat(path.c_str(), &status) != 0) {
        if (deadline.passed()) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}
