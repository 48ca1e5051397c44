// The helper program that runs one update in a folder, started as a process of its own (POSIX).
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

extern char** environ;

// The test's CMake target names the helper in RUN_UPDATE_CHILD. Starts it in folder against
// baseUrl, with more arguments after those; the child's id, or -1 (a failure is recorded).
inline pid_t startUpdateChild(const std::string& folder, const std::string& baseUrl,
                              const std::vector<std::string>& more = {}) {
    std::vector<std::string> arguments = {RUN_UPDATE_CHILD, folder, baseUrl};
    arguments.insert(arguments.end(), more.begin(), more.end());
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    pid_t child = -1;
    EXPECT_EQ(posix_spawn(&child, RUN_UPDATE_CHILD, nullptr, nullptr, argv.data(), environ), 0);
    return child;
}
