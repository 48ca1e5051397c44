// Test helper: four bytes that, appended to some data, give the CRC-32 asked for.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>

// Returns data followed by four bytes chosen so that zlib's crc32 of the
// result is target. Works backwards through the 32 shift steps of the
// reflected CRC register, which are invertible.
inline std::string withCrc32(const std::string& data, std::uint32_t target) {
    constexpr std::uint32_t POLY = 0xEDB88320u;
    std::uint32_t state =
        static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()))) ^
        0xFFFFFFFFu;
    std::uint32_t wanted = target ^ 0xFFFFFFFFu;
    for (int step = 0; step < 32; ++step) {
        wanted = (wanted & 0x80000000u) != 0 ? ((wanted ^ POLY) << 1) | 1u : wanted << 1;
    }
    std::uint32_t word = wanted ^ state;
    std::string out = data;
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<char>((word >> (8 * i)) & 0xFFu));
    }
    return out;
}
