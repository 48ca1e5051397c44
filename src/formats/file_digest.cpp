#include "formats/file_digest.h"

#include <zlib.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "base/file_reader.h"

namespace {

constexpr std::size_t DIGEST_BLOCK_SIZE = std::size_t{1} << 20;

// Page-aligned: unaligned destinations make the kernel's copy markedly slower.
// Static, so memory stays the same whatever the number and size of the files.
alignas(4096) unsigned char digestBuffer[DIGEST_BLOCK_SIZE];

// A large file is split into ranges digested side by side and joined with
// crc32_combine: one thread copies from the page cache and computes the CRC one
// after the other, at half the speed of either. Each extra range has its own
// buffer, touched only by large files.
constexpr std::int64_t RANGE_MIN_BYTES = std::int64_t{8} << 20;
constexpr unsigned MAX_RANGES = 4;
alignas(4096) unsigned char rangeBuffers[MAX_RANGES - 1][DIGEST_BLOCK_SIZE];

}  // namespace

bool crc32OfFileRange(FileHandle file, std::int64_t offset, std::int64_t length,
                      unsigned char* buffer, std::size_t bufferBytes, std::uint32_t& crc) {
    crc = 0;
    while (length > 0) {
        std::size_t want = static_cast<std::size_t>(
            std::min<std::int64_t>(length, static_cast<std::int64_t>(bufferBytes)));
        const long long got = readFileAt(file, buffer, want, offset);
        if (got <= 0) {
            return false;
        }
        crc = updateCrc32(crc, buffer, static_cast<std::size_t>(got));
        offset += got;
        length -= got;
    }
    return true;
}

namespace {

unsigned rangeCount(std::int64_t length) {
    const std::int64_t byLength = length / RANGE_MIN_BYTES;
    if (byLength < 2) {
        return 1;  // without asking for the cores: glibc reads /sys for them every time
    }
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    return static_cast<unsigned>(
        std::clamp<std::int64_t>(byLength, 1, std::min<unsigned>(cores, MAX_RANGES)));
}

// Ranges 1..n-1 on helper threads, range 0 on the caller's; joined before it
// returns. A helper that cannot be started leaves its range to the caller.
bool digestRanges(FileHandle file, std::int64_t length, unsigned ranges, std::uint32_t& crc) {
    const std::int64_t blocks = (length + DIGEST_BLOCK_SIZE - 1) / DIGEST_BLOCK_SIZE;
    const std::int64_t rangeBytes = (blocks + ranges - 1) / ranges * DIGEST_BLOCK_SIZE;
    struct Range {
        std::int64_t offset = 0;
        std::int64_t length = 0;
        std::uint32_t crc = 0;
        bool ok = false;
    };
    std::vector<Range> parts(ranges);
    for (unsigned i = 0; i < ranges; ++i) {
        parts[i].offset = std::min<std::int64_t>(length, i * rangeBytes);
        parts[i].length = std::min<std::int64_t>(length - parts[i].offset, rangeBytes);
    }
    auto run = [file, &parts](unsigned i) {
        unsigned char* buffer = i == 0 ? digestBuffer : rangeBuffers[i - 1];
        parts[i].ok = crc32OfFileRange(file, parts[i].offset, parts[i].length, buffer,
                                       DIGEST_BLOCK_SIZE, parts[i].crc);
    };
    std::vector<std::thread> helpers;
    unsigned started = 1;
    try {
        helpers.reserve(ranges - 1);
        for (; started < ranges; ++started) {
            helpers.emplace_back(run, started);
        }
    } catch (...) {
        // No thread (or no memory for one): the rest is done here.
    }
    run(0);
    for (unsigned i = started; i < ranges; ++i) {
        run(i);
    }
    for (std::thread& helper : helpers) {
        helper.join();
    }
    crc = 0;
    for (const Range& part : parts) {
        if (!part.ok) {
            return false;
        }
        crc = static_cast<std::uint32_t>(
            crc32_combine(crc, part.crc, static_cast<z_off_t>(part.length)));
    }
    return true;
}

}  // namespace

namespace {

// Opens path, takes its stamp when asked (it must agree with the length seen
// at the open), and has crcOf digest the open file's length bytes.
template <typename CrcOf>
bool digestOpenedFile(const char* path, FileDigest& digest, FileStamp* stamp, CrcOf crcOf) {
    std::int64_t length = 0;
    const FileHandle file = openRegularFile(path, length);
    if (file == NO_FILE) {
        return false;
    }
    if (stamp != nullptr && (!stampOfFile(file, *stamp) || stamp->sizeBytes != length)) {
        closeFile(file);
        return false;
    }
    std::uint32_t crc = 0;
    const bool ok = crcOf(file, length, crc);
    closeFile(file);
    if (!ok) {
        return false;
    }
    digest.lengthBytes = length;
    digest.crc32 = crc;
    return true;
}

}  // namespace

bool digestFile(const char* path, FileDigest& digest, FileStamp* stamp) {
    return digestOpenedFile(path, digest, stamp,
                            [](FileHandle file, std::int64_t length, std::uint32_t& crc) {
                                const unsigned ranges = rangeCount(length);
                                return ranges > 1 ? digestRanges(file, length, ranges, crc)
                                                  : crc32OfFileRange(file, 0, length, digestBuffer,
                                                                     DIGEST_BLOCK_SIZE, crc);
                            });
}

bool digestFileWith(const char* path, FileDigest& digest, FileStamp* stamp, unsigned char* buffer,
                    std::size_t bufferBytes) {
    return digestOpenedFile(path, digest, stamp,
                            [&](FileHandle file, std::int64_t length, std::uint32_t& crc) {
                                return crc32OfFileRange(file, 0, length, buffer, bufferBytes, crc);
                            });
}
