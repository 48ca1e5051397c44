// Why a write failed on Windows, told apart as the player needs it: a file the game holds is
// "in use", a read-only file or folder is "access denied", whatever code the system gives both.
#include "download/write_failure.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "base/file_ops.h"
#include "support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

// An open handle as the running game holds its files: shared for reading only.
class HeldOpen {
  public:
    explicit HeldOpen(const std::string& path)
        : handle_(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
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

// The read-only attribute, taken off again when the case ends (else the
// temporary folder cannot be removed).
class ReadOnly {
  public:
    explicit ReadOnly(const std::string& path) : path_(path) {
        set_ = SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_READONLY) != 0;
    }
    ~ReadOnly() { SetFileAttributesA(path_.c_str(), FILE_ATTRIBUTE_NORMAL); }
    bool set() const { return set_; }

  private:
    std::string path_;
    bool set_ = false;
};

WriteError openFailure(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file != nullptr) {
        std::fclose(file);
        ADD_FAILURE() << path << " opened for writing";
        return {};
    }
    return lastOpenFailure(path);
}

WriteError replaceFailure(const std::string& target) {
    writeFile("new", "the new bytes");
    if (replaceFile("new", target.c_str())) {
        ADD_FAILURE() << target << " was replaced";
        return {};
    }
    return lastReplaceFailure(target);
}

void expectFailure(const WriteError& error, WriteFailure expected, const char* what) {
    EXPECT_EQ(static_cast<int>(error.failure), static_cast<int>(expected)) << what;
    EXPECT_FALSE(error.words.empty()) << what;
    EXPECT_EQ(error.words.find("error "), std::string::npos)
        << what << ": the system's words, not a number: " << error.words;
}

// The system says "access denied" for the replacement of a file the game
// holds open, as for a read-only one: the box must still say "in use".
TEST(WriteFailureWin32Test, AFileTheGameHoldsIsInUse) {
    TempFolder folder;
    writeFile("held.pak", "the old held");
    const HeldOpen held("held.pak");
    ASSERT_TRUE(held.valid());
    expectFailure(openFailure("held.pak"), WriteFailure::IN_USE, "open of a held file");
    expectFailure(replaceFailure("held.pak"), WriteFailure::IN_USE, "replacement of a held file");
    EXPECT_EQ(readFile("held.pak"), "the old held");
}

TEST(WriteFailureWin32Test, AReadOnlyFileIsDenied) {
    TempFolder folder;
    writeFile("locked.pak", "the old locked");
    const ReadOnly locked("locked.pak");
    ASSERT_TRUE(locked.set());
    HANDLE probe = CreateFileA("locked.pak", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    if (probe != INVALID_HANDLE_VALUE) {
        CloseHandle(probe);
        GTEST_SKIP() << "the read-only attribute does not stop this user's writes (Wine run as "
                        "root); updater_wine_test covers a folder root cannot write";
    }
    expectFailure(openFailure("locked.pak"), WriteFailure::ACCESS_DENIED,
                  "open of a read-only file");
    writeFile("new", "the new bytes");
    if (replaceFile("new", "locked.pak")) {
        GTEST_SKIP()
            << "this system replaces a read-only file (Wine renames over it as POSIX does)";
    }
    expectFailure(lastReplaceFailure("locked.pak"), WriteFailure::ACCESS_DENIED,
                  "replacement of a read-only file");
    EXPECT_EQ(readFile("locked.pak"), "the old locked");
}

TEST(WriteFailureWin32Test, WhatStandsInThePathIsNamed) {
    TempFolder folder;
    fs::create_directory("folder");
    writeFile("file.pak", "a file where a folder should be");
    struct Case {
        std::string path;
        WriteFailure expected;
    };
    const Case cases[] = {
        {"folder", WriteFailure::FOLDER_IN_THE_WAY},
        {"file.pak/x.part", WriteFailure::NOT_A_FOLDER},
        {std::string(300, 'n') + ".part", WriteFailure::NAME_TOO_LONG},
        {"no/such/folder/x.part", WriteFailure::IN_USE},  // nothing better to say
    };
    for (const Case& c : cases) {
        EXPECT_EQ(static_cast<int>(openFailure(c.path).failure), static_cast<int>(c.expected))
            << c.path;
    }
    EXPECT_EQ(static_cast<int>(replaceFailure("folder").failure),
              static_cast<int>(WriteFailure::FOLDER_IN_THE_WAY));
}

}  // namespace
