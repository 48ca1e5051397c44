/*
 * Makes compressed test data with zlib, together with the sizes and checksums that describe it.
 * packFile builds on zlibCompress and signedCrc32, which need the whole input in memory, while
 * zlibZeros feeds zlib one block at a time so that a huge plain size costs little memory.
 */
#include "support/packed_file.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <stdexcept>

std::string zlibCompress(std::string_view bytes) {
    // length goes in as the room available, the worst case for this input, and compress2 replaces
    // it with the size used; the resize then cuts off the rest.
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
    // uLong can be 64 bits wide, so the value is narrowed to 32 bits before it becomes signed:
    // 0xFFFFFFFF turns into -1.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(crc));
}

PackedFile packFile(const std::string& name, std::string plain) {
    PackedFile packed;
    packed.name = name;
    packed.compressed = zlibCompress(plain);
    // Both the size and the CRC are taken from plain, so this must come before plain is moved
    // away.
    packed.line = name + "," + std::to_string(packed.compressed.size()) + "," +
                  std::to_string(plain.size()) + "," + std::to_string(signedCrc32(plain));
    packed.plain = std::move(plain);
    return packed;
}

std::string noiseBytes(std::size_t length, unsigned seed) {
    // The standard fixes this generator's output, so a seed gives the same bytes on every
    // platform.
    std::mt19937 generator(seed);
    std::string bytes(length, '\0');
    for (char& byte : bytes) {
        byte = static_cast<char>(generator() & 0xFF);
    }
    return bytes;
}

std::string zlibZeros(long long length, std::uint32_t* crc) {
    z_stream stream{};
    if (deflateInit(&stream, Z_BEST_COMPRESSION) != Z_OK) {
        throw std::runtime_error("zlibZeros: deflateInit failed");
    }
    std::string zeros(1 << 20, '\0');
    std::string out;
    char buffer[1 << 16];
    std::uint32_t running = 0;
    // The exit test is at the end, so length 0 still makes one pass and yields a valid empty
    // stream. For 2.5 MiB the pieces are 1, 1 and 0.5 MiB, and only the last is sent with
    // Z_FINISH.
    for (long long left = length;;) {
        std::size_t piece = static_cast<std::size_t>(std::min<long long>(left, zeros.size()));
        running = static_cast<std::uint32_t>(
            crc32(running, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(piece)));
        left -= static_cast<long long>(piece);
        stream.next_in = reinterpret_cast<Bytef*>(zeros.data());
        stream.avail_in = static_cast<uInt>(piece);
        int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        int result;
        do {
            stream.next_out = reinterpret_cast<Bytef*>(buffer);
            stream.avail_out = sizeof buffer;
            result = deflate(&stream, flush);
            // A full buffer may mean that more output is waiting, so deflate is called again. The
            // last piece also repeats until zlib reports the end of the stream.
            out.append(buffer, sizeof buffer - stream.avail_out);
        } while (stream.avail_out == 0 || (flush == Z_FINISH && result != Z_STREAM_END));
        if (left == 0) {
            break;
        }
    }
    deflateEnd(&stream);
    if (crc != nullptr) {
        *crc = running;
    }
    return out;
}
