// Hex text of bytes (digests, keys, signatures, the two digits of an escape).
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

enum class HexCase {
    LOWER,  // only 0-9 a-f: the form this system writes, and the only one a signed file may use
    ANY,    // a-f or A-F
};

// The 2 * count lower-case hex digits of bytes.
std::string hexOf(const unsigned char* bytes, std::size_t count);
template <std::size_t N>
std::string hexOf(const std::array<unsigned char, N>& bytes) {
    return hexOf(bytes.data(), N);
}

// The two upper-case hex digits of one byte, as escapes ("%2F", "\x1B") write them.
std::string upperHexOf(unsigned char byte);

// Exactly 2 * count hex digits of the given case into bytes. False for any
// other text (shorter, longer, another character); bytes may then be changed.
bool parseHex(std::string_view text, unsigned char* bytes, std::size_t count, HexCase accepted);
template <std::size_t N>
bool parseHex(std::string_view text, std::array<unsigned char, N>& bytes, HexCase accepted) {
    return parseHex(text, bytes.data(), N, accepted);
}
