// Test data as the update server delivers it: a zlib stream of some bytes and the manifest line for
// it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// One zlib stream (RFC 1950) of bytes, at zlib's default level.
std::string zlibCompress(std::string_view bytes);

// The CRC-32 as the manifest writes it: the 32-bit pattern as a signed number.
std::int32_t signedCrc32(std::string_view bytes);

struct PackedFile {
    std::string name;
    std::string plain;       // the file in place
    std::string compressed;  // what the server sends
    std::string line;        // "name,compressedSize,size,signedCrc" (no line end)
};

PackedFile packFile(const std::string& name, std::string plain);

// One zlib stream of length zero bytes, made piece by piece (a bomb: about a
// thousandth of its inflated size); crc, when given, receives their CRC-32.
std::string zlibZeros(long long length, std::uint32_t* crc = nullptr);

// Deterministic bytes that compress poorly (so a transfer of them takes some
// bytes), from a seed.
std::string noiseBytes(std::size_t length, unsigned seed);
