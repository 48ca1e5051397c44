// The two programs as a studio runs them: arguments, messages, exit status, and the server's stop
// on signals.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/temp_folder.h"
#include "support/test_deadline.h"

namespace fs = std::filesystem;
extern char** environ;

namespace {

std::string tool(const char* name) {
    return std::string(name) == "ravelkin-publish" ? RAVELKIN_PUBLISH_PROGRAM
                                                   : RAVELKIN_SERVE_PROGRAM;
}

struct ToolRun {
    int status = -1;
    std::string output;  // stdout and stderr
};

ToolRun run(const std::string& commandLine) {
    ToolRun result;
    FILE* pipe = ::popen((commandLine + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "popen";
        return result;
    }
    char buffer[4096];
    while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) {
        result.output.append(buffer, got);
    }
    int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string quoted(const fs::path& path) {
    std::string text(1, '\'');
    text += path.string();
    text += '\'';
    return text;
}

void put(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

TEST(PublishCli, ArgumentsAndExitStatus) {
    TempFolder scratch{TempFolder::STAY_OUT};
    fs::path release = scratch.file("release");
    put(release / "zorbin.exe", "game");
    const std::string publish = tool("ravelkin-publish");
    struct Case {
        std::string arguments;
        int status;
        const char* says;
    };
    const Case cases[] = {
        {"--help", 0, "Usage: ravelkin-publish RELEASE_DIR OUT_DIR"},
        {"", 2, "expected RELEASE_DIR and OUT_DIR"},
        {quoted(release), 2, "expected RELEASE_DIR and OUT_DIR"},
        {quoted(release) + " out --level 10", 2, "--level takes 0 to 9"},
        {quoted(release) + " out --jobs", 2, "--jobs needs a number"},
        {quoted(release) + " out --fast", 2, "unknown option --fast"},
        {quoted(fs::path(scratch.file("missing"))) + " " + quoted(fs::path(scratch.file("out"))), 1,
         "is not a readable folder"},
        {quoted(release) + " " + quoted(release / "out"), 1, "is inside the release folder"},
        {quoted(release) + " " + quoted(fs::path(scratch.file("out"))) + " --level 1 --jobs 2", 0,
         "Published 1 files"},
    };
    for (const Case& c : cases) {
        ToolRun result = run(publish + " " + c.arguments);
        EXPECT_EQ(result.status, c.status) << c.arguments << "\n" << result.output;
        EXPECT_NE(result.output.find(c.says), std::string::npos) << c.arguments << "\n"
                                                                 << result.output;
    }
    EXPECT_FALSE(fs::exists(release / "out"));
}

TEST(PublishCli, RefusedNameIsNamedAndNothingIsWritten) {
    TempFolder scratch{TempFolder::STAY_OUT};
    fs::path release = scratch.file("release");
    put(release / "zorbin.exe", "game");
    put(release / "data/a,b.txt", "comma");
    put(release / "data/M\xFCller.txt", "a Latin-1 name, which Windows would take for another");
    ToolRun result = run(tool("ravelkin-publish") + " " + quoted(release) + " " +
                         quoted(fs::path(scratch.file("out"))));
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.output.find("data/a,b.txt: name the updater would refuse (comma in name)"),
              std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find(
                  "data/M\\xFCller.txt: name the updater would refuse (name not valid UTF-8)"),
              std::string::npos)
        << result.output;
    EXPECT_FALSE(fs::exists(scratch.file("out/update.dat")));
}

// Reads from fd until a full line arrives or 10 s (scaled) pass.
std::string readLine(int fd) {
    std::string line;
    const Deadline deadline(10000);
    while (line.find('\n') == std::string::npos && !deadline.passed()) {
        pollfd wait{fd, POLLIN, 0};
        if (::poll(&wait, 1, 100) == 1) {
            char c;
            if (::read(fd, &c, 1) != 1) {
                break;
            }
            line += c;
        }
    }
    return line;
}

// Waits up to 10 s (scaled) for the child; its exit status, or -1.
int waitExit(pid_t pid) {
    const Deadline deadline(10000);
    while (!deadline.passed()) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
}

TEST(ServeCli, PrintsItsAddressAndStopsCleanlyOnSignals) {
    TempFolder scratch{TempFolder::STAY_OUT};
    for (int signal : {SIGTERM, SIGINT}) {
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::string program = tool("ravelkin-serve");
        std::string root = scratch.path();
        char* argv[] = {program.data(), root.data(), const_cast<char*>("--port"),
                        const_cast<char*>("0"), nullptr};
        pid_t pid = 0;
        ASSERT_EQ(::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        std::string line = readLine(out[0]);
        EXPECT_EQ(line.rfind("Serving " + root + " at http://127.0.0.1:", 0), 0u) << line;
        EXPECT_NE(line.find("/updates/\n"), std::string::npos) << line;
        ::kill(pid, signal);
        EXPECT_EQ(waitExit(pid), 0) << "signal " << signal;
        EXPECT_EQ(readLine(out[0]), "Stopped\n");
        ::close(out[0]);
    }
}

TEST(ServeCli, ArgumentsAndExitStatus) {
    const std::string serve = tool("ravelkin-serve");
    EXPECT_EQ(run(serve + " --help").status, 0);
    EXPECT_EQ(run(serve).status, 2);
    EXPECT_EQ(run(serve + " . --port 70000").status, 2);
    ToolRun missing = run(serve + " /nonexistent/ravelkin --port 0");
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.output.find("not a readable folder"), std::string::npos) << missing.output;
}

}  // namespace
