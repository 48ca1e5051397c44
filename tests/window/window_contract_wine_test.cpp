// The window contract (window_contract.h) against the Win32 dialog under Wine:
// one run of window_contract_probe.exe per case, on one virtual display.
#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "app/wine_fixture.h"
#include "window/window_contract.h"

namespace {

// The "key VALUE" lines of the probe's output.
std::map<std::string, std::string> reported(const std::string& output) {
    // Splits at the first space only, so "status Updating a.pak - 100%" gives key "status" and
    // keeps the spaces of the value. A repeated key keeps its last value.
    std::map<std::string, std::string> values;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        // getline strips only the '\n', and a '\r' left from a Windows line end would make every
        // comparison fail.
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

const std::string PROBE = windowsHelperPath("window_contract_probe.exe");

class Win32WindowContract : public WineTest {
  protected:
    Win32WindowContract() : WineTest({PROBE}) {}
};

TEST_F(Win32WindowContract, ShowsWhatTheWindowContractSays) {
    for (std::size_t i = 0; i < std::size(WINDOW_CONTRACT); ++i) {
        const WindowContractCase& contract = WINDOW_CONTRACT[i];
        // The probe gets the case's index in WINDOW_CONTRACT. A process per case keeps one case's
        // bar range and position out of the next.
        auto child = runWindows({PROBE, std::to_string(i)});
        ASSERT_EQ(child->wait(60000), 0) << contract.name << ": " << child->output();
        auto values = reported(child->output());
        // A key the probe did not print reads as an empty string, which matches no case, so the
        // check fails instead of throwing.
        EXPECT_EQ(values["status"], contract.statusText) << contract.name;
        EXPECT_EQ(values["bar"], std::to_string(contract.barPercent)) << contract.name;
    }
}

}  // namespace
