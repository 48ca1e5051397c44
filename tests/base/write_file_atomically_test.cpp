// The small-file writes (writeFileAtomically): whole or not at all, errors that name the step, no
// scratch file left. Built into the Linux and the Windows file tests alike.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/atomic_write.h"
#include "support/temp_folder.h"

TEST(WriteFileAtomicallyTest, ErrorsNameTheStepAndLeaveNoScratchFile) {
    struct Case {
        const char* label;
        const char* path;
        const char* errorStart;
    };
    const Case cases[] = {
        {"missing folder", "nowhere/state", "cannot create nowhere/state.rvk-download: "},
        {"folder in the way", "busy", "cannot rename busy.rvk-download to busy: "},
    };
    for (const Case& c : cases) {
        TempFolder folder;
        writeFile("busy/inner", "x");
        std::string error;
        EXPECT_FALSE(writeFileAtomically(c.path, "bytes", error)) << c.label;
        EXPECT_EQ(error.rfind(c.errorStart, 0), 0u) << c.label << ": " << error;
        EXPECT_EQ(listFiles(), std::vector<std::string>{"busy/inner"}) << c.label;
    }
}

TEST(WriteFileAtomicallyTest, ReplacesWholeAndOverwritesAStaleScratchFile) {
    TempFolder folder;
    writeFile("sub/state", "old content that is longer\n");
    writeFile("sub/state.rvk-download", "left by a crash, longer than the new bytes\n");
    std::string error;
    ASSERT_TRUE(writeFileAtomically("sub/state", "7\n", error)) << error;
    EXPECT_EQ(listFiles(), std::vector<std::string>{"sub/state"});
    EXPECT_EQ(readFile("sub/state"), "7\n");
}
