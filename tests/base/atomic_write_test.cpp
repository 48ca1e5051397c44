// The one atomic replace: the run's replaceFile and the small-file writes share it. The small-file
// writes' own cases are in write_file_atomically_test.cpp.
#include "base/atomic_write.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "base/file_ops.h"
#include "support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

unsigned modeOf(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

}  // namespace

TEST(ReplaceFileTest, TheNewBytesTakeTheOldFilesPermissions) {
    struct Case {
        const char* label;
        unsigned targetMode;  // 0: no target yet
        unsigned expectedMode;
    };
    const Case cases[] = {
        {"executable", 0755, 0755},
        {"private", 0600, 0600},
        {"read-only", 0444, 0444},
        {"new file", 0, 0640},
    };
    for (const Case& c : cases) {
        TempFolder folder;
        writeFile("temp", "new");
        fs::permissions("temp", static_cast<fs::perms>(0640));
        if (c.targetMode != 0) {
            writeFile("data/game.bin", "old");
            fs::permissions("data/game.bin", static_cast<fs::perms>(c.targetMode));
        } else {
            fs::create_directory("data");
        }
        ASSERT_TRUE(replaceFile("temp", "data/game.bin")) << c.label;
        EXPECT_EQ(readFile("data/game.bin"), "new") << c.label;
        EXPECT_EQ(modeOf("data/game.bin"), c.expectedMode) << c.label;
        EXPECT_FALSE(fs::exists("temp")) << c.label;
    }
}

TEST(ReplaceFileTest, AFailedStepKeepsTheOldFile) {
    TempFolder folder;
    writeFile("game.bin", "old");

    // A source that cannot be flushed (procfs refuses fsync) is never renamed
    // by the flushing replace.
    fs::create_symlink("/proc/self/status", "unflushable");
    std::string error;
    EXPECT_FALSE(replaceAtomically("unflushable", "game.bin", ReplacedMode::KEEP_TARGET,
                                   ReplaceFlush::NOW, error));
    EXPECT_NE(error.find(" unflushable: "), std::string::npos) << error;  // names the step's file
    EXPECT_EQ(readFile("game.bin"), "old");
    EXPECT_TRUE(fs::is_symlink("unflushable"));

    for (const char* target : {"game.bin", "new.bin"}) {
        EXPECT_FALSE(replaceFile("missing", target)) << target;
    }
    EXPECT_EQ(readFile("game.bin"), "old");
    EXPECT_FALSE(fs::exists("new.bin"));

    // A folder in the target's place: the rename fails and the source stays.
    writeFile("temp", "new");
    writeFile("busy/inner", "x");
    EXPECT_FALSE(replaceFile("temp", "busy"));
    EXPECT_EQ(readFile("temp"), "new");
    EXPECT_EQ(readFile("busy/inner"), "x");
}

TEST(FlushFileSystemTest, FlushesTheFileSystemOfAFolderOnly) {
    TempFolder folder;
    writeFile("data/game.bin", "bytes");
    EXPECT_TRUE(flushFileSystemOf("."));
    EXPECT_TRUE(flushFileSystemOf("data"));
    EXPECT_FALSE(flushFileSystemOf("data/game.bin"));
    EXPECT_FALSE(flushFileSystemOf("missing"));
}
