#include "support/packed_file.h"

#include <zlib.h>

#include <cstdlib>
#include <random>
#include <stdexcept>

std::string zlibCompress(std::string_view bytes) {
    uLongf length = compressBound(static_cast<uLong>(bytes.size()));
    std::string compressed(length, '\0');
    if (compress2(reinterpret_cast<Bytef*>(compressed.data()), &length,
                  reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uLong>(bytes.size()),
                  Z_DEFAULT_COMPRESSION) != Z_OK) {
        throw std::runtime_error("zlibCompress: compress2 failed");
    }
    compressed.resize(length);
    return compressed;
}

std::int32_t signedCrc32(std::string_view bytes) {
    uLong crc =
        crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size()));
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(crc));
}

PackedFile packFile(const std::string& name, std::string plain) {
    PackedFile packed;
    packed.name = name;
    packed.compressed = zlibCompress(plain);
    packed.line = name + "," + std::to_string(packed.compressed.size()) + "," +
                  std::to_string(plain.size()) + "," + std::to_string(signedCrc32(plain));
    packed.plain = std::move(plain);
    return packed;
}

std::string noiseBytes(std::size_t length, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(length, '\0');
    for (char& byte : bytes) {
        byte = static_cast<char>(generator() & 0xFF);
    }
    return bytes;
}
