// Two file operations of the run on POSIX: the swap of two names in one step,
// and the folder check that remembers the last folder it found.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/file_ops.h"
#include "support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

TEST(SwapFilesTest, TwoNamesTradeTheirFilesAndAMissingOneChangesNothing) {
    TempFolder folder;
    writeFile("temp", "inflated");
    fs::create_directories("data");
    writeFile("data/a.pak.rvk-download", "spent download");
    ASSERT_TRUE(swapFiles("temp", "data/a.pak.rvk-download"));
    EXPECT_EQ(readFile("temp"), "spent download");
    EXPECT_EQ(readFile("data/a.pak.rvk-download"), "inflated");

    EXPECT_FALSE(swapFiles("temp", "data/missing"));
    EXPECT_EQ(readFile("temp"), "spent download");
    EXPECT_FALSE(fs::exists("data/missing"));
}

// A name in the folder of the last one costs one look; what stands on the
// way is still judged as without the memo, whatever changed since.
TEST(FolderMemoTest, AFolderChangedSinceTheLastNameIsLookedAtAgain) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a link of another user takes root to make";
    }
    TempFolder folder;
    fs::create_directories("outside/b");
    struct Case {
        const char* what;
        const char* changed;  // made a link of another user to "outside" after the first look
        const char* name;     // looked at second
        const char* refusal;
    };
    const Case cases[] = {
        {"the top folder", "a", "a/b/two.pak", "folder link of another user"},
        {"the folder itself", "a/b", "a/b/two.pak", "folder link of another user"},
        {"the top folder, a name elsewhere", "a", "a/c/two.pak", "folder link of another user"},
        {"nothing", nullptr, "a/b/two.pak", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all("a");
        fs::create_directories("a/b");
        fs::create_directories("a/c");
        FolderMemo memo;
        ASSERT_EQ(folderLinkRefusal("a/b/one.pak", &memo), nullptr);
        EXPECT_EQ(memo.folder, "a/b");
        if (c.changed != nullptr) {
            fs::remove_all(c.changed);
            fs::create_symlink(
                fs::absolute(std::string(c.changed) == "a" ? "outside" : "outside/b"), c.changed);
            if (::lchown(c.changed, 65534, 65534) != 0) {
                GTEST_SKIP() << "no user 65534 to give the link to";
            }
        }
        const char* refusal = folderLinkRefusal(c.name, &memo);
        EXPECT_STREQ(refusal == nullptr ? "none" : refusal,
                     c.refusal == nullptr ? "none" : c.refusal);
    }

    // A folder gone since is no refusal: the run makes it again, a folder of its own.
    fs::remove_all("a");
    fs::create_directories("a/b");
    FolderMemo memo;
    ASSERT_EQ(folderLinkRefusal("a/b/one.pak", &memo), nullptr);
    fs::remove_all("a");
    EXPECT_EQ(folderLinkRefusal("a/b/two.pak", &memo), nullptr);
}

}  // namespace
