/*
 * Holds an incremental CRC-32 and a whole-file digest to what zlib computes for the same bytes.
 * Input comes from a seeded generator, so a failing case repeats exactly. The buffer tests vary
 * length, start offset and the point where a running value passes from one call to the next; the
 * file tests write such bytes to a temporary folder and compare the measured length and CRC. With
 * RAVELKIN_WITH_ISAL defined, the ISA-L routine must meet the same expected values.
 */
#include "formats/file_digest.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#ifdef RAVELKIN_WITH_ISAL
#include <isa-l.h>
#endif

#include "support/temp_folder.h"

namespace {

std::vector<unsigned char> randomBytes(std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<unsigned char> bytes(count);
    for (auto& byte : bytes) {
        byte = static_cast<unsigned char>(random());
    }
    return bytes;
}

std::uint32_t zlibCrc(const unsigned char* data, std::size_t length) {
    return static_cast<std::uint32_t>(crc32_z(0, data, length));
}

const std::size_t ODD_LENGTHS[] = {0,  1,   2,   3,   7,    15,   16,   17,    31,      63,     64,
                                   65, 127, 255, 256, 1000, 4095, 4097, 65537, 1048575, 1048577};

TEST(UpdateCrc32Test, AgreesWithZlibOnOddLengthsAndOffsets) {
    // The 64 spare bytes leave room for the offsets: 15 + 1048577 = 1048592, inside the 1048640
    // allocated.
    const auto bytes = randomBytes((1 << 20) + 64, 1);
    for (std::size_t offset = 0; offset < 16; ++offset) {
        for (std::size_t length : ODD_LENGTHS) {
            const unsigned char* data = bytes.data() + offset;
            std::uint32_t expected = zlibCrc(data, length);
            EXPECT_EQ(updateCrc32(0, data, length), expected) << offset << "+" << length;
#ifdef RAVELKIN_WITH_ISAL
            EXPECT_EQ(crc32_gzip_refl(0, data, length), expected) << offset << "+" << length;
#endif
        }
    }
}

TEST(UpdateCrc32Test, RunningValueCarriesFromBlockToBlock) {
    const auto bytes = randomBytes(300000, 2);
    const std::uint32_t whole = zlibCrc(bytes.data(), bytes.size());
    // Splits of 1 and 299999 leave a single byte on one side; 3 and 100001 make the second call
    // start at an odd offset.
    for (std::size_t split : {std::size_t{1}, std::size_t{3}, std::size_t{4096},
                              std::size_t{100001}, bytes.size() - 1}) {
        std::uint32_t crc = updateCrc32(0, bytes.data(), split);
        crc = updateCrc32(crc, bytes.data() + split, bytes.size() - split);
        EXPECT_EQ(crc, whole) << split;
#ifdef RAVELKIN_WITH_ISAL
        std::uint32_t isal = crc32_gzip_refl(0, bytes.data(), split);
        EXPECT_EQ(crc32_gzip_refl(isal, bytes.data() + split, bytes.size() - split), whole);
#endif
    }
}

TEST(UpdateCrc32Test, KnownValues) {
    const std::string check = "123456789";
    // The standard CRC-32 check value for these nine digits, which does not depend on zlib being
    // right.
    EXPECT_EQ(updateCrc32(0, check.data(), check.size()), 0xCBF43926u);
    EXPECT_EQ(updateCrc32(0, "", 0), 0u);
}

class DigestFileTest : public ::testing::TestWithParam<std::size_t> {};

// Lengths around the 1 MiB read block, and large ones that are digested in
// two and four ranges side by side.
TEST_P(DigestFileTest, LengthAndCrcOfTheWholeFile) {
    TempFolder dir{TempFolder::STAY_OUT};
    // The length doubles as the seed, so each size has its own repeatable bytes.
    const auto bytes = randomBytes(GetParam(), static_cast<unsigned>(GetParam()));
    std::string path = dir.write("f", std::string(bytes.begin(), bytes.end()));
    FileDigest digest;
    ASSERT_TRUE(digestFile(path.c_str(), digest));
    EXPECT_EQ(digest.lengthBytes, static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(digest.crc32, zlibCrc(bytes.data(), bytes.size()));
}

INSTANTIATE_TEST_SUITE_P(Lengths, DigestFileTest,
                         ::testing::Values(0, 1, 4096, (1 << 20) - 1, 1 << 20, (1 << 20) + 1,
                                           3 * (1 << 20) + 17, (16 << 20) + 12345, (37 << 20) + 5));

TEST(DigestFileTest, WhatCannotBeMeasuredIsRefused) {
    TempFolder dir{TempFolder::STAY_OUT};
    FileDigest digest;
    EXPECT_FALSE(digestFile(dir.file("absent").c_str(), digest));
    // A folder can be opened for reading on Linux, so a successful open alone does not prove there
    // is a file to measure.
    EXPECT_FALSE(digestFile(dir.path().c_str(), digest));
    EXPECT_FALSE(digestFile("", digest));
}

}  // namespace
