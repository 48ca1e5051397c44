// Running programs of the Windows build under Wine from the Linux tests, in the build's own prefix.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/child_process.h"

// A file of the Windows build (RAVELKIN_WINDOWS_BUILD_DIR), e.g. "src/app/ravelkin-updater.exe".
inline std::string windowsBuildPath(const std::string& relative) {
    return std::string(WINDOWS_BUILD_DIR) + "/" + relative;
}

// The process environment for Wine in the tests' prefix (quiet, no menu
// entries in HOME), plus these changes (an empty value removes a variable).
inline std::vector<std::string> wineEnvironment(std::map<std::string, std::string> changes) {
    changes.emplace("WINEPREFIX", WINE_PREFIX);
    changes.emplace("WINEARCH", "win64");
    changes.emplace("WINEDEBUG", "-all");
    changes.emplace("WINEDLLOVERRIDES", "winemenubuilder.exe=d");
    return environmentWith(changes);
}

// "wine PROGRAM ARGS..." in the working directory, stdout and stderr into output().
inline std::unique_ptr<ChildProcess> runUnderWine(std::vector<std::string> argv,
                                                  const std::vector<std::string>& environment) {
    argv.insert(argv.begin(), findOnPath("wine"));
    return std::make_unique<ChildProcess>(argv, environment, ChildStdio::NULL_INPUT_PIPED_ERROR);
}
