// The terminal mode: the updater's status on a terminal or a pipe.
//
// The operations render on the calling thread under one mutex, so each has
// taken effect when it returns. The main thread only waits in poll() on a
// wake-up pipe (and on the input while an error box waits for Enter); SIGINT
// writes to that pipe from its handler, so Ctrl+C ends the mode exactly like
// closing the window: `ended` is set under the mutex, every waiter is woken,
// and from then on every operation returns at once without effect.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "window/updater_terminal.h"

namespace {

constexpr int BAR_CELLS = 20;
constexpr const char* ENTER_PROMPT = "Press Enter to continue.";

constexpr char WAKE_SIGNAL = 'i';
constexpr char WAKE_CHANGE = 'c';

std::atomic<int> signalPipe{-1};

void onInterrupt(int) {
    const int saved = errno;
    const int fd = signalPipe.load(std::memory_order_relaxed);
    if (fd >= 0) {
        const char byte = WAKE_SIGNAL;
        [[maybe_unused]] ssize_t written = ::write(fd, &byte, 1);
    }
    errno = saved;
}

void writeAll(int fd, const std::string& bytes) {
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        const ssize_t written = ::write(fd, bytes.data() + offset, bytes.size() - offset);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;  // a closed reader loses the status, nothing else
        }
        offset += static_cast<std::size_t>(written);
    }
}

// Names come from the network: no byte of them may steer the terminal.
std::string printable(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            c = '?';
        }
    }
    return out;
}

// Cuts text to at most `columns` characters, counting UTF-8 sequences as one.
std::string fitColumns(const std::string& text, int columns) {
    int used = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (used == columns) {
                return text.substr(0, i);
            }
            ++used;
        }
    }
    return text;
}

class TerminalWindow final : public UpdaterWindow {
  public:
    TerminalWindow(int inputFd, int outputFd);

    void showStatus(const StatusLine& status) override;
    void showProgress(int percent) override;
    void end(int result) override;
    void showError(const std::string& text, const std::string& caption) override;
    void runUntilEnded() override;

  private:
    void wakeMain(char reason);
    void endLocked();
    void drawLine();    // terminal: the status line in place
    void reportLine();  // pipe: a line per new file or 10 percent
    void leaveLine();   // terminal: move below the status line
    int terminalColumns() const;

    const int input_;
    const int output_;
    const bool outputIsTerminal_;
    bool inputIsTerminal_;  // guarded by mutex_ (cleared at end of input)
    int wake_[2] = {-1, -1};

    std::mutex mutex_;
    std::condition_variable changed_;
    bool ended_ = false;
    StatusLine status_;
    int percent_ = 0;    // the bar's
    std::string drawn_;  // the line on screen, empty when none is
    std::string reportedSubject_;
    int reportedDecile_ = -2;
    int boxesWaiting_ = 0;
    std::uint64_t enters_ = 0;
};

TerminalWindow::TerminalWindow(int inputFd, int outputFd)
    : input_(inputFd),
      output_(outputFd),
      outputIsTerminal_(::isatty(outputFd) == 1),
      inputIsTerminal_(::isatty(inputFd) == 1) {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        wake_[0] = wake_[1] = -1;
    }
    signalPipe.store(wake_[1], std::memory_order_relaxed);
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

void TerminalWindow::wakeMain(char reason) {
    if (wake_[1] >= 0) {
        [[maybe_unused]] ssize_t written = ::write(wake_[1], &reason, 1);
    }
}

int TerminalWindow::terminalColumns() const {
    winsize size{};
    if (::ioctl(output_, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    return 80;
}

void TerminalWindow::drawLine() {
    const int filled = percent_ * BAR_CELLS / 100;
    std::string line = "[";
    line.append(static_cast<std::size_t>(filled), '#');
    line.append(static_cast<std::size_t>(BAR_CELLS - filled), '.');
    line += "] ";
    line += printable(status_.text());
    // One column short of the width, so the cursor never wraps to a new line.
    line = fitColumns(line, terminalColumns() - 1);
    if (line == drawn_) {
        return;
    }
    drawn_ = line;
    writeAll(output_, "\r" + line + "\x1b[K");
}

void TerminalWindow::leaveLine() {
    if (!drawn_.empty()) {
        writeAll(output_, "\n");
        drawn_.clear();
    }
}

void TerminalWindow::reportLine() {
    const int decile = status_.percent < 0 ? -1 : status_.percent / 10;
    if (status_.subject == reportedSubject_ && decile == reportedDecile_) {
        return;
    }
    reportedSubject_ = status_.subject;
    reportedDecile_ = decile;
    writeAll(output_, printable(status_.text()) + "\n");
}

void TerminalWindow::showStatus(const StatusLine& status) {
    std::lock_guard lock(mutex_);
    if (ended_) {
        return;
    }
    status_ = status;
    if (outputIsTerminal_) {
        drawLine();
    } else {
        reportLine();
    }
}

void TerminalWindow::showProgress(int percent) {
    std::lock_guard lock(mutex_);
    if (ended_) {
        return;
    }
    percent_ = percent < 0 ? 0 : (percent > 100 ? 100 : percent);  // a bar cannot overflow
    // On a pipe the bar has no line of its own: the status that follows it carries the percent.
    if (outputIsTerminal_) {
        drawLine();
    }
}

void TerminalWindow::endLocked() {
    if (ended_) {
        return;
    }
    ended_ = true;
    if (outputIsTerminal_) {
        leaveLine();
    }
    changed_.notify_all();
}

void TerminalWindow::end(int /*result*/) {
    {
        std::lock_guard lock(mutex_);
        endLocked();
    }
    wakeMain(WAKE_CHANGE);
}

void TerminalWindow::showError(const std::string& text, const std::string& caption) {
    std::unique_lock lock(mutex_);
    if (ended_) {
        return;
    }
    if (outputIsTerminal_) {
        leaveLine();
    }
    std::string box = printable(caption) + "\n" + printable(text) + "\n";
    if (!inputIsTerminal_) {
        writeAll(output_, box);
        return;
    }
    writeAll(output_, box + ENTER_PROMPT + "\n");
    const std::uint64_t ticket = enters_;
    ++boxesWaiting_;
    wakeMain(WAKE_CHANGE);
    changed_.wait(lock, [&] { return ended_ || enters_ != ticket || !inputIsTerminal_; });
    --boxesWaiting_;
    if (!ended_ && outputIsTerminal_) {
        drawLine();
    }
}

void TerminalWindow::runUntilEnded() {
    char buffer[256];
    for (;;) {
        bool readInput = false;
        {
            std::lock_guard lock(mutex_);
            if (ended_) {
                break;
            }
            readInput = boxesWaiting_ > 0 && inputIsTerminal_;
        }
        pollfd fds[2] = {{wake_[0], POLLIN, 0}, {input_, POLLIN, 0}};
        // Without a wake-up pipe, look at the state now and then instead.
        const int count = ::poll(fds, readInput ? 2 : 1, wake_[0] >= 0 ? -1 : 50);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::lock_guard lock(mutex_);
            endLocked();  // a poll that cannot wait would spin: end the mode
            break;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            const ssize_t got = ::read(wake_[0], buffer, sizeof buffer);
            for (ssize_t i = 0; i < got; ++i) {
                if (buffer[i] == WAKE_SIGNAL) {
                    std::lock_guard lock(mutex_);
                    endLocked();
                }
            }
        }
        if (readInput && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            const ssize_t got = ::read(input_, buffer, sizeof buffer);
            std::lock_guard lock(mutex_);
            if (got <= 0 && !(got < 0 && errno == EINTR)) {
                inputIsTerminal_ = false;  // no more input: no box may wait for it
                changed_.notify_all();
            }
            for (ssize_t i = 0; i < got; ++i) {
                if (buffer[i] == '\n') {
                    ++enters_;
                    changed_.notify_all();
                    break;
                }
            }
        }
    }
}

}  // namespace

UpdaterWindow* openTerminal(int inputFd, int outputFd) {
    // Never destroyed: background threads may still call it while the process exits.
    return new TerminalWindow(inputFd, outputFd);
}
