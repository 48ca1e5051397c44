// Writes the deterministic game tree of bench/run: one big file and many small ones,
// alternately compressible and random.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "bench_support.h"

namespace {

constexpr std::size_t KIB = 1024;
constexpr std::size_t MIB = 1024 * KIB;
// The big file is built from segments of this size, so it never sits in memory whole.
constexpr std::size_t SEGMENT = 4 * MIB;

// The caller picks the stream: --help prints to stdout and exits 0, while a bad command line
// prints to stderr and exits 2.
void usage(std::FILE* to) {
    std::fprintf(
        to,
        "Usage: bench_gentree [--big-mib N] [--files N] [--file-kib N] [--seed N] OUT_DIR\n"
        "Writes a game tree into OUT_DIR (created; must not exist yet):\n"
        "  data/big.pak           N MiB (default 512), 4 MiB segments alternating\n"
        "                         compressible text and random bytes\n"
        "  data/levelK/asset_I    --files files (default 500) of 64 KiB to 1 MiB,\n"
        "                         every other one compressible; with --file-kib\n"
        "                         N, every one of exactly N KiB instead\n"
        "The same options always give the same bytes.\n");
}

// Parses a non-negative decimal option value or exits with usage.
std::size_t parseCount(const char* text) {
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    // end equals text when there are no digits at all, and *end is not the terminator for input
    // such as "12k". strtoull accepts "-1" and wraps it to a huge value, so a leading minus is
    // refused separately.
    if (end == text || *end != '\0' || text[0] == '-') {
        usage(stderr);
        std::exit(2);
    }
    return static_cast<std::size_t>(value);
}

// Generates and writes one segment at a time, even ones compressible and odd ones random, with the
// segment number added to the seed. A length of 10 MiB gives segments of 4, 4 and 2 MiB, the last
// one compressible again.
void writeSegments(const std::filesystem::path& path, std::size_t lengthBytes, std::uint32_t seed) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        std::perror(path.c_str());
        std::exit(1);
    }
    bool ok = true;
    for (std::size_t done = 0, k = 0; done < lengthBytes && ok; done += SEGMENT, ++k) {
        const std::size_t n = std::min(SEGMENT, lengthBytes - done);
        const auto data = bench::makeData(n, k % 2 == 0, seed + static_cast<std::uint32_t>(k));
        ok = std::fwrite(data.data(), 1, n, file) == n;
    }
    // fclose comes first in the condition so that the file is closed even after a short write; it
    // also flushes, so a full disk may show up only here.
    if (std::fclose(file) != 0 || !ok) {
        std::fprintf(stderr, "bench_gentree: cannot write %s\n", path.c_str());
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t bigMib = 512;
    std::size_t files = 500;
    std::size_t fileKib = 0;  // 0: sizes from 64 KiB to 1 MiB
    std::uint32_t seed = 1;
    const char* outDir = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        }
        // An option that stands last, without its value, fails this test and drops to the final
        // branch, because its leading dash keeps it from being taken as OUT_DIR.
        if ((arg == "--big-mib" || arg == "--files" || arg == "--file-kib" || arg == "--seed") &&
            i + 1 < argc) {
            const std::size_t value = parseCount(argv[++i]);
            if (arg == "--big-mib") {
                bigMib = value;
            } else if (arg == "--files") {
                files = value;
            } else if (arg == "--file-kib") {
                fileKib = value;
            } else {
                seed = static_cast<std::uint32_t>(value);
            }
        } else if (outDir == nullptr && !arg.starts_with("-")) {
            outDir = argv[i];
        } else {
            usage(stderr);
            return 2;
        }
    }
    if (outDir == nullptr) {
        usage(stderr);
        return 2;
    }
    const std::filesystem::path root = outDir;
    std::error_code error;
    // create_directories returns false without an error when nothing had to be made, so both
    // halves of the test insist on a fresh directory and no old files can mix with the new tree.
    if (std::filesystem::exists(root, error) || !std::filesystem::create_directories(root, error)) {
        std::fprintf(stderr, "bench_gentree: %s exists or cannot be created\n", outDir);
        return 1;
    }
    std::filesystem::create_directories(root / "data", error);
    if (bigMib > 0) {
        writeSegments(root / "data" / "big.pak", bigMib * MIB, seed * 1000003u);
    }
    // Sizes from their own seeded sequence, so the count does not change earlier files.
    std::uint32_t state = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < files; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        // The remainder runs from 0 to 983040, so lengths run from 65536 to 1048576 bytes; the + 1
        // is what makes exactly 1 MiB reachable.
        const std::size_t length =
            fileKib > 0 ? fileKib * KIB : 64 * KIB + state % (1 * MIB - 64 * KIB + 1);
        // Files go round twenty folders, level0 to level19: file 23 becomes
        // data/level3/asset_23.bin.
        const auto dir = root / "data" / ("level" + std::to_string(i % 20));
        std::filesystem::create_directories(dir, error);
        // The seed depends on the file's number alone, so adding files leaves the contents of
        // earlier ones unchanged. With seed 1, file 0 uses 7920 and file 1 uses 15839.
        const auto data = bench::makeData(length, i % 2 == 0, seed + 7919u * (i + 1));
        bench::writeFile(dir / ("asset_" + std::to_string(i) + ".bin"), data.data(), data.size());
    }
    return 0;
}
