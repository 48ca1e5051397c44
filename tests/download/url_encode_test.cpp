/*
 * Runs percentEncodeName over a table of names and compares each result with the exact text
 * expected, from plain names to raw bytes and the empty name.
 */
#include "download/url_encode.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
    // A std::string, not a C string, so that a zero byte inside a name survives: three bytes give
    // "a%00b".
    std::string name;
    std::string encoded;
};

TEST(PercentEncodeName, KeepsUnreservedAndSlashesEncodesEverythingElse) {
    const Case cases[] = {
        {"game.pak", "game.pak"},
        {"data/maps/a_b-c~d.PAK", "data/maps/a_b-c~d.PAK"},
        {"my file.dat", "my%20file.dat"},
        {"a#b.dat", "a%23b.dat"},
        {"what?x=1&y", "what%3Fx%3D1%26y"},
        {"100%.txt", "100%25.txt"},
        {"a+b,c;d", "a%2Bb%2Cc%3Bd"},
        {"dir\\file", "dir%5Cfile"},
        {"caf\xC3\xA9.txt", "caf%C3%A9.txt"},  // UTF-8 bytes one by one, upper-case hex
        {std::string("a\0b", 3), "a%00b"},
        {"\x7F\xFF", "%7F%FF"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(percentEncodeName(c.name), c.encoded) << "name: " << c.name;
    }
}

}  // namespace
