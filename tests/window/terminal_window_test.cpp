// The terminal mode's rules, driven through the dialog operations (the error box
// directly, as it has no owner window) on a pipe and a pseudo-terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/test_deadline.h"
#include "window/updater_terminal.h"

namespace {

// The mode is never destroyed (threads may use it during exit); kept
// reachable here as the program keeps it in dialogWindow.
std::vector<UpdaterWindow*>& openedWindows = *new std::vector<UpdaterWindow*>;

// The reference stays valid for the rest of the process, as the list only grows and nothing here
// deletes a mode. Input comes first, then output; a terminal test passes the same descriptor for
// both.
UpdaterWindow& open(int inputFd, int outputFd) {
    openedWindows.push_back(openTerminal(inputFd, outputFd));
    return *openedWindows.back();
}

// Reads what is there within a short while.
std::string drain(int fd, int quietMs = 50) {
    std::string out;
    char buffer[4096];
    pollfd watch{fd, POLLIN, 0};
    // The quiet time starts anew after each read, so this returns once nothing has come for
    // quietMs, not after a fixed total. A time-out gives 0 and an error -1, and both end the loop.
    while (::poll(&watch, 1, quietMs) > 0) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        // 0 is the end of the input and -1 an error. What was read before is still returned.
        if (got <= 0) {
            break;
        }
        out.append(buffer, static_cast<std::size_t>(got));
    }
    return out;
}

// Reads until text has arrived or timeoutMs (scaled) passed; what was read.
std::string readUntil(int fd, const std::string& text, unsigned timeoutMs) {
    std::string out;
    const Deadline deadline(timeoutMs);
    while (out.find(text) == std::string::npos && !deadline.passed()) {
        // Reads in slices of at most 50 ms, shortened near the deadline so that the last one does
        // not run past it. The result may hold more than the text, or lack it after a time-out, so
        // the caller has to search it.
        out += drain(fd, std::min(deadline.remainingMs(), 50));
    }
    return out;
}

// What the progress display sends for one call.
void progress(UpdaterWindow& window, const std::string& name, int percent) {
    showTransferProgress(&window, name, percent);
}

struct Pipe {
    // As pipe() fills it: fds[0] is the reading end, fds[1] the writing end.
    int fds[2];
    Pipe() { EXPECT_EQ(::pipe(fds), 0); }
    ~Pipe() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
};

// A pseudo-terminal pair. The window under test gets the slave; the test holds the master, where
// it reads what the screen would show and writes what a user would type.
struct Terminal {
    int master = -1;
    int slave = -1;
    explicit Terminal(int columns) {
        winsize size{};
        size.ws_row = 24;
        size.ws_col = static_cast<unsigned short>(columns);
        // The size is given at creation, so the width is already right when the window first
        // draws.
        EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, &size), 0);
    }
    ~Terminal() {
        ::close(master);
        ::close(slave);
    }
};

TEST(TerminalOnAPipe, WritesOneLinePerFileAndTenPercent) {
    Pipe out;
    Pipe in;
    // The writing end of in stays open and unused, so the input neither delivers anything nor
    // ends.
    UpdaterWindow& window = open(in.fds[0], out.fds[1]);
    showTransferStatus(&window, "a.pak", 0);
    for (int percent = 0; percent <= 100; ++percent) {
        progress(window, "a.pak", percent);
        progress(window, "a.pak", percent);  // the same call again changes nothing
    }
    // A new name starts its own count of tenths, so 0 is printed again. The progress call that
    // follows repeats the same status and adds no line.
    showTransferStatus(&window, "b.pak", 0);
    progress(window, "b.pak", 0);
    // 47 is the first percent seen in its tenth, and the line shows it as it is, not rounded to
    // 40.
    progress(window, "b.pak", 47);
    progress(window, "b.pak", 41);  // back within the same tenth
    progress(window, "b.pak", 100);
    setDialogItemText(&window, STATUS_TEXT_ID, "Checking");
    setDialogItemText(&window, STATUS_TEXT_ID, "Checking");

    std::string expected;
    // Eleven lines, 0 to 100 in tens: 202 progress calls came in, but only the first in each tenth
    // prints.
    for (int tenth = 0; tenth <= 10; ++tenth) {
        expected += "Updating a.pak - " + std::to_string(tenth * 10) + "%\n";
    }
    expected += "Updating b.pak - 0%\nUpdating b.pak - 47%\nUpdating b.pak - 100%\nChecking\n";
    EXPECT_EQ(drain(out.fds[0]), expected);

    endDialog(&window, 0);
    // The end came before the loop was entered, so this must return at once; nothing else would
    // release the test's thread.
    window.runUntilEnded();
    showTransferStatus(&window, "c.pak", 0);
    EXPECT_EQ(drain(out.fds[0]), "") << "the ended mode shows nothing more";
}

TEST(TerminalOnAPipe, NoByteOfANameSteersTheTerminal) {
    Pipe out;
    Pipe in;
    UpdaterWindow& window = open(in.fds[0], out.fds[1]);
    // Escape, bell, carriage return and line feed each become one "?", while the printable rest of
    // the sequence stays. The x after \x07 is no hex digit, so it is a letter of the name.
    showTransferStatus(&window, "\x1b]0;owned\x07x\r\n.pak", 0);
    EXPECT_EQ(drain(out.fds[0]), "Updating ?]0;owned?x??.pak - 0%\n");
}

TEST(TerminalOnAPipe, TheBoxPrintsItsTextAndGoesOnWithoutATerminalToAnswer) {
    Pipe out;
    Pipe in;
    UpdaterWindow& window = open(in.fds[0], out.fds[1]);
    // The input is a pipe on which no Enter will come. The call is made on the test's own thread,
    // so it has to return without an answer.
    window.showError("Cannot open the file x for writing.", "Updating Error");
    EXPECT_EQ(drain(out.fds[0]), "Updating Error\nCannot open the file x for writing.\n");
}

TEST(TerminalOnATerminal, RedrawsOneLineWithTheBar) {
    Terminal terminal(80);
    UpdaterWindow& window = open(terminal.slave, terminal.slave);
    // Two drawings, because a progress report sends the bar first and then the status. The first
    // shows the bar while the text is still empty.
    progress(window, "a.pak", 0);
    EXPECT_EQ(drain(terminal.master),
              "\r[....................] \x1b[K"
              "\r[....................] Updating a.pak - 0%\x1b[K");
    // The bar has 20 cells of 5 percent each, so 55 fills 11. The first drawing still carries the
    // old 0% text, as the status follows the bar.
    progress(window, "a.pak", 55);
    EXPECT_EQ(drain(terminal.master),
              "\r[###########.........] Updating a.pak - 0%\x1b[K"
              "\r[###########.........] Updating a.pak - 55%\x1b[K");
    // Positions outside the range are held within it, like the progress control does.
    sendDialogItemMessage(&window, PROGRESS_BAR_ID, PROGRESS_SET_POS, 250, 0);
    EXPECT_EQ(drain(terminal.master), "\r[####################] Updating a.pak - 55%\x1b[K");
    sendDialogItemMessage(&window, PROGRESS_BAR_ID, PROGRESS_SET_POS,
                          static_cast<std::uintptr_t>(-5), 0);
    // Only the bar moved: the text keeps its 55% because a position message does not touch the
    // status.
    EXPECT_EQ(drain(terminal.master), "\r[....................] Updating a.pak - 55%\x1b[K");

    endDialog(&window, 0);
    // The mode writes a bare line feed; the terminal's output processing puts the carriage return
    // before it.
    EXPECT_EQ(drain(terminal.master), "\r\n") << "the end leaves the line";
}

TEST(TerminalOnATerminal, ALongLineIsCutToTheWidth) {
    Terminal terminal(40);
    UpdaterWindow& window = open(terminal.slave, terminal.slave);
    showTransferStatus(&window, "data/maps/a-very-long-name.pak", 10);
    // The bar with its brackets takes 22 columns and the space one, which leaves 16 characters of
    // text. That makes 39 of the 40 columns, so the last one stays free. The bar is empty despite
    // the 10, since a status alone does not move it.
    EXPECT_EQ(drain(terminal.master), "\r[....................] Updating data/ma\x1b[K");
}

TEST(TerminalOnATerminal, TheBoxWaitsForEnter) {
    Terminal terminal(80);
    UpdaterWindow& window = open(terminal.slave, terminal.slave);
    std::thread loop([&] { window.runUntilEnded(); });
    auto box =
        std::async(std::launch::async, [&] { window.showError("The text.", "Updating Error"); });
    // Time-out is the wanted result: the box is still waiting, as nothing has been typed.
    EXPECT_EQ(box.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    const std::string shown = "Updating Error\r\nThe text.\r\nPress Enter";
    // The output may arrive in several pieces, so this gathers until the whole text is there
    // instead of draining once.
    EXPECT_NE(readUntil(terminal.master, shown, 10000).find(shown), std::string::npos);
    // Writing to the master acts as typing, so this is the Enter key.
    ASSERT_EQ(::write(terminal.master, "\n", 1), 1);
    EXPECT_EQ(box.wait_for(scaledMs(10000)), std::future_status::ready);

    // Must come before the join, since the loop thread returns only when the window has ended.
    endDialog(&window, 0);
    loop.join();
}

// Ctrl+C, or the end from the run, releases a box that waits for Enter.
struct EndCase {
    const char* name;
    // True ends the window by SIGINT, false by endDialog.
    bool interrupt;
};

// GoogleTest finds this by its name and prints the case with it instead of the raw bytes of the
// struct.
void PrintTo(const EndCase& end, std::ostream* out) {
    *out << end.name;
}

class TerminalEndTest : public ::testing::TestWithParam<EndCase> {};

TEST_P(TerminalEndTest, ReleasesAWaitingBoxAndEveryLaterOperation) {
    Terminal terminal(80);
    UpdaterWindow& window = open(terminal.slave, terminal.slave);
    std::thread loop([&] { window.runUntilEnded(); });
    auto box =
        std::async(std::launch::async, [&] { window.showError("The text.", "Updating Error"); });
    // Makes sure that the box is already waiting when the end comes; otherwise the test would only
    // show that a late box returns.
    ASSERT_EQ(box.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    // SIGINT goes to the whole process, and its default action would kill the test program, so
    // this branch relies on the opened mode catching it.
    if (GetParam().interrupt) {
        ::kill(::getpid(), SIGINT);
    } else {
        endDialog(&window, 0);
    }
    // Nothing is ever written to the master in this test, so Enter cannot be what released the
    // box.
    EXPECT_EQ(box.wait_for(scaledMs(10000)), std::future_status::ready);
    loop.join();

    // Runs on its own thread so that an operation that blocks after the end shows up as a
    // time-out.
    auto later = std::async(std::launch::async, [&] {
        progress(window, "a.pak", 50);
        window.showError("Again.", "Updating Error");
        endDialog(&window, 0);
    });
    EXPECT_EQ(later.wait_for(scaledMs(10000)), std::future_status::ready);
    // The drain also returns the first box's output, so the check looks for the second text
    // instead of expecting nothing.
    EXPECT_EQ(drain(terminal.master).find("Again."), std::string::npos);
}

// The last argument names each test after its case. GoogleTest wants letters and digits there, so
// a new case needs a name without spaces.
INSTANTIATE_TEST_SUITE_P(Ends, TerminalEndTest,
                         ::testing::Values(EndCase{"Interrupt", true}, EndCase{"EndDialog", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
