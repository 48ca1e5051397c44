// Running programs from the tests: the updater under test, and the X tools that look at its window.
// Every timeoutMs here is a base that the test time scale stretches (support/test_deadline.h).
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

// The full path of program on PATH, or empty.
std::string findOnPath(const std::string& program);

// The process environment, with these variables set (an empty value removes one).
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& changes);

// How the child's standard streams are connected.
enum class ChildStdio {
    NULL_INPUT_PIPED_ERROR,  // stdin /dev/null, stdout and stderr into one pipe that output() reads
    NULL_INPUT_PIPED_OUTPUT,  // stdin and stderr /dev/null, stdout into the pipe
    TERMINAL,                 // stdin, stdout and stderr on a new pseudo-terminal
};

// A child process in the current working directory, never left behind: the
// destructor kills it if it still runs.
class ChildProcess {
  public:
    ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                 ChildStdio stdio, int terminalColumns = 100);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Waits up to timeoutMs for the exit, reading its output meanwhile. The
    // exit code, or nullopt on a timeout or a death by signal.
    std::optional<int> wait(unsigned timeoutMs);
    // Reads output until text has appeared (true) or timeoutMs passed.
    bool waitForOutput(const std::string& text, unsigned timeoutMs);
    // Everything the child wrote so far.
    const std::string& output() const { return output_; }
    // Writes to the child's terminal (TERMINAL only).
    void type(const std::string& text);
    void signal(int number);

  private:
    void pump(int timeoutMs);

    pid_t pid_ = -1;
    int outputFd_ = -1;
    bool exited_ = false;
    int status_ = 0;
    std::string output_;
};

// Runs a short command (an X tool) and returns its standard output, or
// nullopt when it failed or took longer than timeoutMs.
std::optional<std::string> runTool(const std::vector<std::string>& argv,
                                   unsigned timeoutMs = 10000);

// Polls until path exists; false after timeoutMs.
bool waitForFile(const std::string& path, unsigned timeoutMs);
