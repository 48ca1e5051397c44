// The update run's file operations on Windows: lengths in 64 bits, folders at both
// separators, and a replacement that a file held open by the game never half-does.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/atomic_write.h"
#include "base/file_ops.h"
#include "support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

// An open handle as the running game holds its files: shared for reading only.
class HeldOpen {
  public:
    explicit HeldOpen(const char* path)
        : handle_(CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr)) {}
    ~HeldOpen() {
        if (handle_ != INVALID_HANDLE_VALUE) {
            CloseHandle(handle_);
        }
    }
    bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }

  private:
    HANDLE handle_;
};

TEST(FileOpsWin32Test, RegularFileLengthIsSixtyFourBitAndOnlyForFiles) {
    TempFolder folder;
    writeFile("small", "12345");
    writeFile("big", "");
    fs::resize_file("big", (std::int64_t{1} << 32) + 7);
    fs::create_directory("folder");
    EXPECT_EQ(regularFileLength("small"), 5);
    EXPECT_EQ(regularFileLength("big"), (std::int64_t{1} << 32) + 7);
    EXPECT_EQ(regularFileLength("folder"), -1);
    EXPECT_EQ(regularFileLength("absent"), -1);
    EXPECT_EQ(regularFileLength("NUL"), -1);  // a device, not a file
}

TEST(FileOpsWin32Test, ParentFoldersAreMadeAtBothSeparators) {
    TempFolder folder;
    EXPECT_TRUE(createParentFolders("maps\\north/east\\a.pak"));
    EXPECT_TRUE(fs::is_directory("maps/north/east"));
    EXPECT_FALSE(fs::exists("maps/north/east/a.pak"));
    writeFile("blocker", "x");
    EXPECT_FALSE(createParentFolders("blocker\\a.pak"));
}

TEST(FileOpsWin32Test, ReplacementPutsTheNewFileInPlaceWhole) {
    TempFolder folder;
    writeFile("temp", "new bytes");
    writeFile("data/game.pak", "old");
    ASSERT_TRUE(replaceFile("temp", "data\\game.pak"));
    EXPECT_EQ(readFile("data/game.pak"), "new bytes");
    EXPECT_FALSE(fs::exists("temp"));
    // A target not there yet is created.
    writeFile("temp", "first");
    ASSERT_TRUE(replaceFile("temp", "fresh.pak"));
    EXPECT_EQ(readFile("fresh.pak"), "first");
}

// The game holds the file open: the rename meets a sharing violation, the old
// file stays whole, and the new one is still there for the caller to remove.
TEST(FileOpsWin32Test, AFileHeldOpenKeepsTheOldFile) {
    TempFolder folder;
    writeFile("temp", "new bytes");
    writeFile("game.pak", "old");
    HeldOpen game("game.pak");
    ASSERT_TRUE(game.valid());
    std::string error;
    EXPECT_FALSE(
        replaceAtomically("temp", "game.pak", ReplacedMode::KEEP_TARGET, ReplaceFlush::NOW, error));
    EXPECT_EQ(error.rfind("cannot rename temp to game.pak: ", 0), 0u) << error;
    EXPECT_FALSE(replaceFile("temp", "game.pak"));
    EXPECT_EQ(readFile("game.pak"), "old");
    EXPECT_EQ(readFile("temp"), "new bytes");
}

TEST(FileOpsWin32Test, RemoveFileDeletesFilesNotFolders) {
    TempFolder folder;
    writeFile("a.dat", "x");
    fs::create_directory("sub");
    EXPECT_TRUE(removeFile("a.dat"));
    EXPECT_FALSE(fs::exists("a.dat"));
    EXPECT_FALSE(removeFile("sub"));
    EXPECT_TRUE(fs::is_directory("sub"));
    EXPECT_FALSE(removeFile("absent"));
}

// Beyond the shared cases (write_file_atomically_test.cpp): a reader holding the file.
TEST(WriteFileAtomicallyWin32Test, AFileHeldOpenKeepsItsBytesAndLeavesNoScratch) {
    TempFolder folder;
    writeFile("sub/state", "7\n");
    std::string error;
    HeldOpen reader("sub/state");
    ASSERT_TRUE(reader.valid());
    EXPECT_FALSE(writeFileAtomically("sub/state", "8\n", error));
    EXPECT_EQ(error.rfind("cannot rename sub/state.rvk-download to sub/state: ", 0), 0u) << error;
    EXPECT_EQ(readFile("sub/state"), "7\n");
    EXPECT_EQ(listFiles(), std::vector<std::string>{"sub/state"});
}

}  // namespace
