#include "formats/entry_name.h"

#include <gtest/gtest.h>

#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

struct Case {
    std::string name;
    const char* refusal;  // nullptr: accepted
};

void expectRefusal(const Case& c, NameRules rules) {
    const char* rulesName = rules == NameRules::WINDOWS        ? "Windows"
                            : rules == NameRules::WINDOWS_ANSI ? "Windows (ANSI)"
                                                               : "POSIX";
    const char* refusal = entryNameRefusal(c.name, rules);
    if (c.refusal == nullptr) {
        EXPECT_EQ(refusal, nullptr) << rulesName << " name: " << c.name << " refused: " << refusal;
    } else {
        ASSERT_NE(refusal, nullptr) << rulesName << " name accepted: " << c.name;
        EXPECT_STREQ(refusal, c.refusal) << rulesName << " name: " << c.name;
    }
}

TEST(EntryNameRefusal, AcceptsPlainRelativeNamesAndRefusesTheRest) {
    const Case cases[] = {
        // Plain names inside the game folder.
        {"zorbin.exe", nullptr},
        {"data/maps/a.pak", nullptr},
        {"my file.dat", nullptr},
        {"a#b.dat", nullptr},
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
        // "." would reach the updater's own files past their check.
        {"./a.dat", "current folder in name"},
        {"./update.dat", "current folder in name"},
        {"./temp", "current folder in name"},
        {".\\update.seq", "current folder in name"},
        {"data/./a.pak", "current folder in name"},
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
        {"update.lock", "name of the updater's own file"},
        {"update.lock/x", "name of the updater's own file"},
        {"update.rvk-state", "name of the updater's own file"},
        {"update.rvk-state/x", "name of the updater's own file"},
        {"temp", "name of the updater's own file"},
        {"temp/x.dat", "name of the updater's own file"},
        {"update.dat/x", "name of the updater's own file"},
        {"2024-Mar-05.log", "name of the updater's own file"},
        {"x.rvk-download", "name of a scratch file"},
        {"data/x.rvk-download", "name of a scratch file"},
        {"x.rvk-download/y", "name of a scratch file"},
        {"x.rvk-validator", "name of a scratch file"},
        {"data/x.pak.rvk-validator", "name of a scratch file"},
        {"x.rvk-validator/y", "name of a scratch file"},
        {"x.rvk-pieces", "name of a piece index"},
        {"data/big.pak.rvk-pieces", "name of a piece index"},
        {"x.rvk-pieces/y", "name of a piece index"},
        // A folder, not a file.
        {"data/", "name of a folder"},
        {"data/.", "name of a folder"},
        {".", "name of a folder"},
    };
    for (const Case& c : cases) {
        expectRefusal(c, NameRules::POSIX);
        // Windows refuses all that POSIX does, for the same reason.
        if (c.refusal != nullptr) {
            expectRefusal(c, NameRules::WINDOWS);
        }
    }
}

// What a Windows folder cannot hold, or would hold under another name: refused
// there, and kept on POSIX, where the name is an ordinary file.
TEST(EntryNameRefusal, WindowsRefusesNamesItCannotHold) {
    const Case cases[] = {
        {"a<b", "character Windows does not allow"},
        {"a>b", "character Windows does not allow"},
        {"data/a:stream", "character Windows does not allow"},
        {"say \"hi\"", "character Windows does not allow"},
        {"a|b", "character Windows does not allow"},
        {"what?.txt", "character Windows does not allow"},
        {"maps/*.pak", "character Windows does not allow"},
        {"CON", "Windows device name"},
        {"con", "Windows device name"},
        {"Nul.txt", "Windows device name"},
        {"aux.tar.gz", "Windows device name"},
        {"data/prn", "Windows device name"},
        {"com1", "Windows device name"},
        {"LPT9.log", "Windows device name"},
        {"lpt5/x.dat", "Windows device name"},
        {"readme.", "name ending in a dot or space"},
        {"readme ", "name ending in a dot or space"},
        {"data./x.pak", "name ending in a dot or space"},
        {"data\\x .pak ", "name ending in a dot or space"},
        // Windows finds the updater's own files under any case of their names.
        {"UPDATE.DAT", "name of the updater's own file"},
        {"Update.Rvk-State", "name of the updater's own file"},
        {"TEMP/x.dat", "name of the updater's own file"},
        {"2024-mar-05.LOG", "name of the updater's own file"},
        // and an entry's scratch files: "a.RVK-DOWNLOAD" is the scratch file of "a".
        {"a.RVK-DOWNLOAD", "name of a scratch file"},
        {"data/x.pak.Rvk-Validator", "name of a scratch file"},
        {"X.Rvk-Download/y", "name of a scratch file"},
        {"big.pak.RVK-PIECES", "name of a piece index"},
    };
    for (const Case& c : cases) {
        expectRefusal(c, NameRules::WINDOWS);
        // An older Windows takes ASCII names as they are, in any case as well.
        expectRefusal(c, NameRules::WINDOWS_ANSI);
        expectRefusal({c.name, nullptr}, NameRules::POSIX);
    }
    // Near misses are plain names on Windows too.
    const Case plain[] = {
        {"console.exe", nullptr}, {"com10", nullptr},   {"com0", nullptr},
        {"lpt", nullptr},         {"nulls/x", nullptr}, {"xcon", nullptr},
        {"a.b/c.d", nullptr},     {".hidden", nullptr}, {"my file.dat", nullptr},
    };
    for (const Case& c : plain) {
        expectRefusal(c, NameRules::WINDOWS);
    }
}

// update.dat's names are UTF-8: Windows takes every well-formed one (its names
// are Unicode) and refuses the rest; POSIX holds any bytes as they are. A
// Windows whose ANSI calls do not take UTF-8 refuses whatever is not ASCII.
TEST(EntryNameRefusal, WindowsTakesUtf8NamesAndRefusesOtherBytes) {
    constexpr const char* NOT_UTF8 = "name not valid UTF-8";
    constexpr const char* NOT_ASCII = "name outside ASCII on a Windows without UTF-8 names";
    struct Utf8Case {
        std::string name;
        const char* windows;  // nullptr: accepted
        const char* windowsAnsi;
    };
    const Utf8Case cases[] = {
        {"data/M\xC3\xBCller.txt", nullptr, NOT_ASCII},  // Latin
        {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E/\xE5\x9C\xB0\xE5\x9B\xB3.pak", nullptr,
         NOT_ASCII},                                       // CJK
        {"sfx/\xF0\x9F\x8E\xAE.ogg", nullptr, NOT_ASCII},  // emoji
        {"plain/ascii.txt", nullptr, nullptr},
        {"\xED\x9F\xBF\xEE\x80\x80", nullptr, NOT_ASCII},  // U+D7FF, U+E000: around the surrogates
        {"\xF4\x8F\xBF\xBF", nullptr, NOT_ASCII},          // U+10FFFF, the last code point
        {"data/M\xFCller.txt", NOT_UTF8, NOT_UTF8},        // Latin-1
        {"a\x80", NOT_UTF8, NOT_UTF8},                     // a stray continuation
        {"cut\xE6\x97", NOT_UTF8, NOT_UTF8},               // cut short
        {"\xC0\xAF", NOT_UTF8, NOT_UTF8},                  // overlong "/"
        {"\xE0\x80\xAF", NOT_UTF8, NOT_UTF8},              // overlong "/"
        {"\xED\xA0\x80.txt", NOT_UTF8, NOT_UTF8},          // UTF-16 surrogate
        {"\xF4\x90\x80\x80", NOT_UTF8, NOT_UTF8},          // past U+10FFFF
        {"\xF8\x88\x80\x80\x80", NOT_UTF8, NOT_UTF8},      // five bytes
    };
    for (const Utf8Case& c : cases) {
        expectRefusal({c.name, c.windows}, NameRules::WINDOWS);
        expectRefusal({c.name, c.windowsAnsi}, NameRules::WINDOWS_ANSI);
        expectRefusal({c.name, nullptr}, NameRules::POSIX);
    }
    // The other Windows rules hold under both.
    expectRefusal({"con.txt", "Windows device name"}, NameRules::WINDOWS_ANSI);
}

TEST(EntryNameRefusal, TheDefaultRulesAreThePlatforms) {
#ifdef _WIN32
    // The test programs carry no manifest: UTF-8 only where the system's code page is.
    EXPECT_EQ(platformNameRules(),
              GetACP() == CP_UTF8 ? NameRules::WINDOWS : NameRules::WINDOWS_ANSI);
#else
    EXPECT_EQ(platformNameRules(), NameRules::POSIX);
#endif
    EXPECT_STREQ(entryNameRefusal("nul"), entryNameRefusal("nul", platformNameRules()));
}

}  // namespace
