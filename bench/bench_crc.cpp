// The CRC-32 of the local check: the check itself, the same read without a CRC
// (the floor), and the same read with zlib's crc32 (the old way).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>

#include "bench_support.h"
#include "formats/file_digest.h"
#include "support/temp_folder.h"

namespace {

constexpr std::size_t FILE_BYTES = std::size_t{128} << 20;
constexpr std::size_t BLOCK_BYTES = std::size_t{1} << 20;

// One file in the page cache, shared by every file benchmark of this process.
const std::filesystem::path& gameFile() {
    static const TempFolder dir(TempFolder::STAY_OUT);
    static const std::filesystem::path path = [] {
        const std::filesystem::path p = dir.file("game.pak");
        const auto data = bench::makeData(FILE_BYTES, false, 7);
        bench::writeFile(p, data.data(), data.size());
        return p;
    }();
    return path;
}

enum class BlockSum { None, Check, Zlib };

// Reads the file in blocks into buf, summing the blocks the given way.
std::uint32_t readFile(const char* path, unsigned char* buf, BlockSum sum) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    std::uint32_t crc = 0;
    for (;;) {
        const ssize_t n = read(fd, buf, BLOCK_BYTES);
        if (n <= 0) {
            break;
        }
        if (sum == BlockSum::Check) {
            crc = updateCrc32(crc, buf, static_cast<std::size_t>(n));
        } else if (sum == BlockSum::Zlib) {
            crc = static_cast<std::uint32_t>(crc32(crc, buf, static_cast<uInt>(n)));
        } else {
            crc += buf[0];
        }
    }
    close(fd);
    return crc;
}

// The floor: read(2) into a buffer at range(0) bytes past a page boundary.
void BM_FileRead(benchmark::State& state) {
    const auto& path = gameFile();
    auto buffer = bench::makeAlignedBuffer(BLOCK_BYTES + 4096);
    unsigned char* buf = buffer.get() + state.range(0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(readFile(path.c_str(), buf, BlockSum::None));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FILE_BYTES));
}
BENCHMARK(BM_FileRead)->ArgName("offset")->Arg(0)->Arg(16)->UseRealTime();

// The check as the updater runs it.
void BM_FileDigest(benchmark::State& state) {
    const auto& path = gameFile();
    FileDigest digest;
    for (auto _ : state) {
        if (!digestFile(path.c_str(), digest)) {
            state.SkipWithError("digestFile failed");
            break;
        }
        benchmark::DoNotOptimize(digest.crc32);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FILE_BYTES));
}
BENCHMARK(BM_FileDigest)->UseRealTime();

// The same aligned read loop with the check's CRC, and with zlib's.
void BM_FileReadCrc(benchmark::State& state) {
    const auto& path = gameFile();
    auto buffer = bench::makeAlignedBuffer(BLOCK_BYTES);
    const BlockSum sum = state.range(0) == 0 ? BlockSum::Check : BlockSum::Zlib;
    state.SetLabel(sum == BlockSum::Check ? "updateCrc32" : "zlib crc32");
    for (auto _ : state) {
        benchmark::DoNotOptimize(readFile(path.c_str(), buffer.get(), sum));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FILE_BYTES));
}
BENCHMARK(BM_FileReadCrc)->ArgName("zlib")->Arg(0)->Arg(1)->UseRealTime();

// CRC over one hot 1 MiB buffer: the CRC's own speed, without the kernel's copy.
void BM_MemoryCrc(benchmark::State& state) {
    const auto data = bench::makeData(BLOCK_BYTES, false, 3);
    auto buffer = bench::makeAlignedBuffer(BLOCK_BYTES);
    std::copy(data.begin(), data.end(), buffer.get());
    const bool zlib = state.range(0) != 0;
    state.SetLabel(zlib ? "zlib crc32" : "updateCrc32");
    for (auto _ : state) {
        const std::uint32_t crc =
            zlib ? static_cast<std::uint32_t>(crc32(0, buffer.get(), BLOCK_BYTES))
                 : updateCrc32(0, buffer.get(), BLOCK_BYTES);
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BLOCK_BYTES));
}
BENCHMARK(BM_MemoryCrc)->ArgName("zlib")->Arg(0)->Arg(1);

// Touching every 64-bit word of the same buffer: what any pass over it costs.
void BM_MemorySum(benchmark::State& state) {
    auto buffer = bench::makeAlignedBuffer(BLOCK_BYTES);
    const auto data = bench::makeData(BLOCK_BYTES, false, 3);
    std::copy(data.begin(), data.end(), buffer.get());
    const auto* words = reinterpret_cast<const std::uint64_t*>(buffer.get());
    for (auto _ : state) {
        std::uint64_t sum = 0;
        for (std::size_t i = 0; i < BLOCK_BYTES / 8; ++i) {
            sum += words[i];
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BLOCK_BYTES));
}
BENCHMARK(BM_MemorySum);

}  // namespace

BENCHMARK_MAIN();
