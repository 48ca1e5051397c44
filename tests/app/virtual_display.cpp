/*
 * Runs an Xvfb child for the object's lifetime. The constructor forks it and reads the chosen
 * display number from a pipe; name_ is set only once a whole line arrives, so a failed start
 * leaves started() false. The destructor goes by pid_ instead, so a server that never reported is
 * still stopped and reaped.
 */
#include "app/virtual_display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "app/child_process.h"
#include "support/test_deadline.h"

bool VirtualDisplay::available() {
    return !findOnPath("Xvfb").empty();
}

VirtualDisplay::VirtualDisplay() {
    const std::string xvfb = findOnPath("Xvfb");
    int numberPipe[2];
    if (xvfb.empty() || ::pipe2(numberPipe, O_CLOEXEC) != 0) {
        return;
    }
    const std::string fd = std::to_string(numberPipe[1]);
    pid_ = ::fork();
    if (pid_ == 0) {
        // A test that dies without its destructor (a sanitizer's halt) takes the server along.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::fcntl(numberPipe[1], F_SETFD, 0);  // Xvfb writes its display number here
        int devNull = ::open("/dev/null", O_RDWR);
        ::dup2(devNull, 0);
        ::dup2(devNull, 1);
        ::dup2(devNull, 2);
        ::execl(xvfb.c_str(), "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24",
                "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(numberPipe[1]);
    if (pid_ < 0) {
        ::close(numberPipe[0]);
        return;
    }
    std::string number;
    const Deadline deadline(20000);
    while (!deadline.passed()) {
        pollfd watch{numberPipe[0], POLLIN, 0};
        // A silent server costs 100 ms per round, after which the deadline is checked again.
        if (::poll(&watch, 1, 100) <= 0) {
            continue;
        }
        char c;
        // End of file means the child is gone, for instance after a failed exec; it is seen here
        // only because the parent closed its own write end.
        if (::read(numberPipe[0], &c, 1) != 1) {
            break;
        }
        // The bytes 9, 9, newline give ":99"; digits without the newline are dropped.
        if (c == '\n') {
            name_ = ":" + number;
            break;
        }
        number += c;
    }
    ::close(numberPipe[0]);
}

VirtualDisplay::~VirtualDisplay() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}
