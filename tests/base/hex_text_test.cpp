// Hex text: what parses, in which case, and what is written.
#include "base/hex_text.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "log/log_safe_name.h"

TEST(HexTextTest, ParsesExactlyTheDigitsOfTheCase) {
    struct Case {
        std::string text;
        HexCase accepted;
        bool parses;
    };
    const Case cases[] = {
        {"00ff7a10", HexCase::LOWER, true},
        {"00FF7a10", HexCase::ANY, true},
        {"00FF7a10", HexCase::LOWER, false},
        {"00ff7a1", HexCase::ANY, false},    // short
        {"00ff7a100", HexCase::ANY, false},  // long
        {"00ff7a1g", HexCase::ANY, false},   // not a digit
        {"00ff7a1 ", HexCase::ANY, false},   // trailing space
        {"00ff:a10", HexCase::ANY, false},   // a separator
        {std::string("00ff\0a10", 8), HexCase::ANY, false},
        {"", HexCase::ANY, false},
    };
    for (const Case& c : cases) {
        std::array<unsigned char, 4> bytes{};
        EXPECT_EQ(parseHex(c.text, bytes, c.accepted), c.parses) << '"' << c.text << '"';
        if (c.parses) {
            EXPECT_EQ(bytes, (std::array<unsigned char, 4>{0x00, 0xFF, 0x7A, 0x10})) << c.text;
        }
    }
}

TEST(HexTextTest, WritesLowerCaseDigitsAndUpperCaseEscapes) {
    const std::array<unsigned char, 4> bytes{0x00, 0xFF, 0x7A, 0x10};
    EXPECT_EQ(hexOf(bytes), "00ff7a10");
    EXPECT_EQ(hexOf(bytes.data(), 0), "");
    EXPECT_EQ(upperHexOf(0x1B), "1B");
    EXPECT_EQ(upperHexOf(0xAF), "AF");
    std::array<unsigned char, 4> back{};
    ASSERT_TRUE(parseHex(hexOf(bytes), back, HexCase::LOWER));
    EXPECT_EQ(back, bytes);
}

TEST(LogSafeNameTest, EscapesControlBytesDelAndTheAskedOnes) {
    struct Case {
        std::string name;
        const char* alsoEscaped;
        std::string expected;
    };
    const Case cases[] = {
        {"data/zorbin.exe", "", "data/zorbin.exe"},
        {"a\tb\r\n", "", "a\\x09b\\x0D\\x0A"},
        {std::string("nul\0", 4), "", "nul\\x00"},
        {"del\x7F", "", "del\\x7F"},
        {"caf\xC3\xA9", "", "caf\xC3\xA9"},  // UTF-8 stays readable
        {"\xE6\x97\xA5/\xF0\x9F\x8E\xAE", "", "\xE6\x97\xA5/\xF0\x9F\x8E\xAE"},
        // Bytes outside well-formed UTF-8 are escaped: the line stays UTF-8.
        {"M\xFCller", "", "M\\xFCller"},          // Latin-1
        {"cut\xE6\x97", "", "cut\\xE6\\x97"},     // a sequence cut short
        {"\xC0\xAF", "", "\\xC0\\xAF"},           // an overlong "/"
        {"\xED\xA0\x80", "", "\\xED\\xA0\\x80"},  // a UTF-16 surrogate
        {"a b", " ", "a\\x20b"},
        {"a b", "", "a b"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(logSafeName(c.name, c.alsoEscaped), c.expected) << c.expected;
    }
}

// A name from a manifest line of 64 KiB must not make a log entry of 64 KiB.
TEST(LogSafeNameTest, ShortLogNameCutsLongNamesBeforeAWholeCharacter) {
    const std::string fits(LOG_NAME_MAX_BYTES, 'a');
    const std::string cutBeforeE = std::string(LOG_NAME_MAX_BYTES - 1, 'a') + "\xC3\xA9tail";
    std::string escapedControls;
    for (std::size_t i = 0; i < LOG_NAME_MAX_BYTES; ++i) {
        escapedControls += "\\x01";
    }
    struct Case {
        std::string name;
        std::string expected;
    };
    const Case cases[] = {
        {"data/zorbin.exe", "data/zorbin.exe"},
        {"a\tb", "a\\x09b"},
        {fits, fits},
        {fits + "b", fits + "..."},
        {std::string(70000, 'n'), std::string(LOG_NAME_MAX_BYTES, 'n') + "..."},
        // The two bytes of an e-acute would not both fit: neither is shown.
        {cutBeforeE, std::string(LOG_NAME_MAX_BYTES - 1, 'a') + "..."},
        {std::string(LOG_NAME_MAX_BYTES + 5, '\x01'), escapedControls + "..."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(shortLogName(c.name), c.expected) << c.name.substr(0, 20);
    }
}
