/*
 * Converts bytes to hex and back through libsodium, adding what its functions leave to the caller:
 * dropping the terminator, the upper-case form, and the demand that a text fill the output
 * exactly.
 */
#include "update/hex_text.h"

#include <sodium.h>

std::string hexOf(const unsigned char* bytes, std::size_t count) {
    std::string hex(2 * count + 1, '\0');  // sodium_bin2hex writes a terminating NUL
    sodium_bin2hex(hex.data(), hex.size(), bytes, count);
    hex.pop_back();
    return hex;
}

std::string upperHexOf(unsigned char byte) {
    std::string hex = hexOf(&byte, 1);
    for (char& digit : hex) {
        if (digit >= 'a' && digit <= 'f') {
            digit = static_cast<char>(digit - 'a' + 'A');
        }
    }
    return hex;
}

bool parseHex(std::string_view text, unsigned char* bytes, std::size_t count, HexCase accepted) {
    // sodium_hex2bin takes digits of either case, so LOWER has to turn capitals away before it
    // runs.
    if (text.size() != 2 * count ||
        (accepted == HexCase::LOWER && text.find_first_of("ABCDEF") != std::string_view::npos)) {
        return false;
    }
    // Both the byte count and the stopping point must fit: "12zz" for two bytes stops after one
    // and is refused.
    std::size_t parsedBytes = 0;
    const char* end = nullptr;
    // With end given, sodium stops at the first non-digit instead of failing.
    return sodium_hex2bin(bytes, count, text.data(), text.size(), nullptr, &parsedBytes, &end) ==
               0 &&
           parsedBytes == count && end == text.data() + text.size();
}
