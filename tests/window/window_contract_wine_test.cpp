// The window contract (window_contract.h) against the Win32 dialog under Wine:
// one run of window_contract_probe.exe per case, on one virtual display.
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "app/virtual_display.h"
#include "app/wine_program.h"
#include "window/window_contract.h"

namespace {

// The "key VALUE" lines of the probe's output.
std::map<std::string, std::string> reported(const std::string& output) {
    std::map<std::string, std::string> values;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const std::size_t space = line.find(' ');
        if (space != std::string::npos) {
            values[line.substr(0, space)] = line.substr(space + 1);
        }
    }
    return values;
}

TEST(Win32WindowContract, ShowsWhatTheWindowContractSays) {
    if (findOnPath("wine").empty()) {
        GTEST_SKIP() << "wine is not installed";
    }
    if (!VirtualDisplay::available()) {
        GTEST_SKIP() << "Xvfb is not installed";
    }
    const std::string probe = windowsBuildPath("tests/app/win32/window_contract_probe.exe");
    ASSERT_TRUE(std::filesystem::is_regular_file(probe))
        << probe << " is missing: build the Windows tree first (scripts/build-windows)";
    VirtualDisplay display;
    ASSERT_TRUE(display.started()) << "Xvfb did not start";
    for (std::size_t i = 0; i < std::size(WINDOW_CONTRACT); ++i) {
        const WindowContractCase& contract = WINDOW_CONTRACT[i];
        auto child = runUnderWine({probe, std::to_string(i)},
                                  wineEnvironment({{"DISPLAY", display.name()}}));
        ASSERT_EQ(child->wait(60000), 0) << contract.name << ": " << child->output();
        auto values = reported(child->output());
        EXPECT_EQ(values["status"], contract.statusText) << contract.name;
        EXPECT_EQ(values["bar"], std::to_string(contract.barPercent)) << contract.name;
    }
}

}  // namespace
