/*
 * Converts bytes to hex digits and back, the high four bits first in both directions. Parsing
 * sends each character through digitValue, whose -1 makes the whole text fail.
 */
#include "base/hex_text.h"

namespace {

constexpr char LOWER_DIGITS[] = "0123456789abcdef";

// The value of one hex digit of the accepted case; -1 for any other character.
int digitValue(char c, HexCase accepted) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (accepted == HexCase::ANY && c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

std::string hexOf(const unsigned char* bytes, std::size_t count) {
    std::string hex;
    hex.reserve(2 * count);
    for (std::size_t i = 0; i < count; ++i) {
        // 0x2F gives '2' here, then 'f' from the low four bits.
        hex += LOWER_DIGITS[bytes[i] >> 4];
        hex += LOWER_DIGITS[bytes[i] & 0x0F];
    }
    return hex;
}

std::string upperHexOf(unsigned char byte) {
    constexpr char UPPER_DIGITS[] = "0123456789ABCDEF";
    return {UPPER_DIGITS[byte >> 4], UPPER_DIGITS[byte & 0x0F]};
}

bool parseHex(std::string_view text, unsigned char* bytes, std::size_t count, HexCase accepted) {
    // Checked first, so the loop can index text without bounds tests; empty text passes when count
    // is 0.
    if (text.size() != 2 * count) {
        return false;
    }
    for (std::size_t i = 0; i < count; ++i) {
        const int high = digitValue(text[2 * i], accepted);
        const int low = digitValue(text[2 * i + 1], accepted);
        // Tested before combining, as -1 would corrupt the byte. "1fzz" fails with bytes[0]
        // already 0x1F.
        if (high < 0 || low < 0) {
            return false;
        }
        bytes[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return true;
}
