// InflateEngine (4096-byte blocks through stdio) beside zlib's inflate with large buffers.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <memory>

#include "bench_support.h"
#include "engine/inflate_engine.h"
#include "support/temp_folder.h"

namespace {

constexpr std::size_t OUTPUT_BYTES = std::size_t{64} << 20;
constexpr std::size_t LARGE_BUFFER = std::size_t{1} << 20;

// What the benchmarks need for one kind of data. The same compressed stream is held in memory and
// in the source file, so the memory and file benchmarks inflate identical input; target is
// overwritten by every iteration that writes a file.
struct Fixture {
    TempFolder dir{TempFolder::STAY_OUT};
    std::filesystem::path source;
    std::filesystem::path target;
    std::vector<unsigned char> stream;
};

// range 1: compressible text, 0: random bytes (stored blocks, inflate is a copy).
const Fixture& fixture(bool compressible) {
    // One slot per kind, filled on first use and kept until the process ends. The benchmarks call
    // this before their timed loop, so generating and compressing 64 MiB is not measured.
    static std::unique_ptr<Fixture> made[2];
    auto& slot = made[compressible ? 1 : 0];
    if (!slot) {
        slot = std::make_unique<Fixture>();
        slot->stream = bench::deflateData(bench::makeData(OUTPUT_BYTES, compressible, 11));
        slot->source = slot->dir.file("file.z");
        slot->target = slot->dir.file("temp");
        bench::writeFile(slot->source, slot->stream.data(), slot->stream.size());
    }
    return *slot;
}

const char* dataLabel(bool compressible) {
    return compressible ? "text" : "random";
}

void BM_InflateEngine(benchmark::State& state) {
    const bool compressible = state.range(0) != 0;
    const Fixture& f = fixture(compressible);
    // The engine is made once outside the loop, so the timing covers inflateFile and not the
    // engine's construction.
    auto engine = std::make_unique<InflateEngine>();
    state.SetLabel(dataLabel(compressible));
    for (auto _ : state) {
        if (engine->inflateFile(f.source.c_str(), f.target.c_str()) != 0) {
            // SkipWithError marks the run as failed but does not leave the loop; the break does
            // that.
            state.SkipWithError("inflateFile failed");
            break;
        }
    }
    // Throughput counts the inflated output, not the compressed input, so the text and random runs
    // are rated by the same 64 MiB per iteration.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * OUTPUT_BYTES));
}
BENCHMARK(BM_InflateEngine)
    ->ArgName("text")
    ->Arg(1)
    ->Arg(0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// File to file with 1 MiB reads and writes: the same work with the block size set free.
bool inflateLarge(const char* source, const char* target) {
    std::FILE* in = std::fopen(source, "rb");
    std::FILE* out = std::fopen(target, "wb");
    bool ok = in != nullptr && out != nullptr;
    // Zeroing the struct selects zlib's default allocator and sets avail_in to 0, which makes the
    // first pass of the loop read from the file. It also lets inflateEnd run below when
    // inflateInit was skipped: it then just returns an error.
    z_stream z{};
    ok = ok && inflateInit(&z) == Z_OK;
    std::vector<unsigned char> inBuf(LARGE_BUFFER), outBuf(LARGE_BUFFER);
    int rc = Z_OK;
    while (ok && rc != Z_STREAM_END) {
        // Input is refilled only once zlib has used it all. A 1 MiB block of compressed text can
        // expand to several output buffers, and next_in must keep its place between those calls.
        if (z.avail_in == 0) {
            z.avail_in = static_cast<uInt>(std::fread(inBuf.data(), 1, inBuf.size(), in));
            z.next_in = inBuf.data();
            // No more input before Z_STREAM_END means a truncated file or a read error, so the
            // loop ends as a failure.
            if (z.avail_in == 0) {
                ok = false;
                break;
            }
        }
        z.next_out = outBuf.data();
        z.avail_out = static_cast<uInt>(outBuf.size());
        rc = inflate(&z, Z_NO_FLUSH);
        ok = rc == Z_OK || rc == Z_STREAM_END;
        // avail_out is the room left over, so the difference is what this call wrote; the last
        // buffer is usually only partly full.
        const std::size_t produced = outBuf.size() - z.avail_out;
        ok = ok && std::fwrite(outBuf.data(), 1, produced, out) == produced;
    }
    inflateEnd(&z);
    if (in != nullptr) {
        std::fclose(in);
    }
    if (out != nullptr) {
        // fclose stands on the left so that it runs even when ok is already false, and a failure
        // to flush the last bytes also fails the whole call.
        ok = std::fclose(out) == 0 && ok;
    }
    return ok;
}

void BM_ZlibInflateFile(benchmark::State& state) {
    const bool compressible = state.range(0) != 0;
    const Fixture& f = fixture(compressible);
    state.SetLabel(dataLabel(compressible));
    for (auto _ : state) {
        if (!inflateLarge(f.source.c_str(), f.target.c_str())) {
            state.SkipWithError("inflate failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * OUTPUT_BYTES));
}
BENCHMARK(BM_ZlibInflateFile)
    ->ArgName("text")
    ->Arg(1)
    ->Arg(0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// One inflate call from memory to memory: zlib's own speed, no I/O at all.
void BM_ZlibInflateMemory(benchmark::State& state) {
    const bool compressible = state.range(0) != 0;
    const Fixture& f = fixture(compressible);
    std::vector<unsigned char> out(OUTPUT_BYTES);
    state.SetLabel(dataLabel(compressible));
    for (auto _ : state) {
        // uncompress reads the capacity from length and overwrites it with the size produced, so
        // it has to be set again in every iteration.
        uLongf length = static_cast<uLongf>(out.size());
        if (uncompress(out.data(), &length, f.stream.data(), static_cast<uLong>(f.stream.size())) !=
                Z_OK ||
            length != OUTPUT_BYTES) {
            state.SkipWithError("uncompress failed");
            break;
        }
        // Makes the output buffer count as used, so the compiler cannot treat the work that filled
        // it as dead.
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * OUTPUT_BYTES));
}
BENCHMARK(BM_ZlibInflateMemory)
    ->ArgName("text")
    ->Arg(1)
    ->Arg(0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
