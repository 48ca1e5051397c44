#include "update/entry_name.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
    std::string name;
    const char* refusal;  // nullptr: accepted
};

TEST(EntryNameRefusal, AcceptsPlainRelativeNamesAndRefusesTheRest) {
    const Case cases[] = {
        // Plain names inside the game folder.
        {"zorbin.exe", nullptr},
        {"data/maps/a.pak", nullptr},
        {"my file.dat", nullptr},
        {"a#b.dat", nullptr},
        {"./a.dat", nullptr},
        {"..a/b..", nullptr},
        {"sub/update.dat", nullptr},  // only the working folder's own files are reserved
        {"sub/temp", nullptr},
        {"temporary", nullptr},
        {"update.dat.old", nullptr},
        {"2024-Mar-05.logs", nullptr},
        {"", nullptr},  // names no file; the run treats it as one that cannot be created
        // Out of the game folder.
        {"/etc/passwd", "absolute path"},
        {"\\\\server\\share\\x", "absolute path"},
        {"\\windows\\x.dll", "absolute path"},
        {"C:evil.dll", "drive letter"},
        {"c:\\evil.dll", "drive letter"},
        {"..", "parent folder in name"},
        {"../x", "parent folder in name"},
        {"a/../../x", "parent folder in name"},
        {"a\\..\\x", "parent folder in name"},
        {"a/..", "parent folder in name"},
        // Bytes that break files, logs or the terminal.
        {std::string("a\0b", 3), "control character in name"},
        {"a\tb", "control character in name"},
        {"a\rb", "control character in name"},
        {"a\x1B[2Jb", "control character in name"},
        {"a\x7F", "control character in name"},
        // The updater's own working files, also as the first folder of a name.
        {"update.dat", "name of the updater's own file"},
        {"update.dat.sig", "name of the updater's own file"},
        {"update.seq", "name of the updater's own file"},
        {"temp", "name of the updater's own file"},
        {"temp/x.dat", "name of the updater's own file"},
        {"update.dat/x", "name of the updater's own file"},
        {"2024-Mar-05.log", "name of the updater's own file"},
        {"x.rvk-download", "name of a scratch file"},
        {"data/x.rvk-download", "name of a scratch file"},
        {"x.rvk-download/y", "name of a scratch file"},
        {"x.rvk-pieces", "name of a piece index"},
        {"data/big.pak.rvk-pieces", "name of a piece index"},
        {"x.rvk-pieces/y", "name of a piece index"},
        // A folder, not a file.
        {"data/", "name of a folder"},
        {"data/.", "name of a folder"},
        {".", "name of a folder"},
    };
    for (const Case& c : cases) {
        const char* refusal = entryNameRefusal(c.name);
        if (c.refusal == nullptr) {
            EXPECT_EQ(refusal, nullptr) << "name: " << c.name << " refused: " << refusal;
        } else {
            ASSERT_NE(refusal, nullptr) << "name accepted: " << c.name;
            EXPECT_STREQ(refusal, c.refusal) << "name: " << c.name;
        }
    }
}

}  // namespace
