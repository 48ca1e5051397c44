// SHA-256 of a file in place, and the hex form of manifest field 4 that carries it.
#pragma once

#include <array>
#include <string>
#include <string_view>

using Sha256 = std::array<unsigned char, 32>;

// Reads the file in fixed blocks (memory stays flat whatever its size). False
// when it cannot be opened or read to its end.
bool sha256OfFile(const char* path, Sha256& digest);

// Field 4 of a signed manifest: exactly 64 lowercase hex digits. False for any
// other text (upper case, spaces, a CR, a short or long text).
bool parseSha256Hex(std::string_view text, Sha256& digest);

// The 64 lowercase hex digits of a digest, the form parseSha256Hex takes.
std::string sha256Hex(const Sha256& digest);
