// The side-by-side inflate of an indexed stream (src/update/piece_inflate.h) on 1 to 8 threads,
// on the old layout (every piece primed with the 32 KiB before it) and on 256 KiB segments, against
// the run's serial inflate of the same stream (updateEngine's BoundedInflateEngine). 256 MiB of
// output: the first 256 MiB of RAVELKIN_BENCH_GAME_FILE when set (a game's archive), else
// generated text. Run it pinned, e.g. `taskset -c 0-7 build/bench/bench_piece_inflate`.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "bench_support.h"
#include "engine/bounded_inflate_engine.h"
#include "support/piece_stream.h"
#include "support/temp_folder.h"
#include "update/piece_inflate.h"

namespace {

constexpr std::size_t FILE_BYTES = std::size_t{256} << 20;
constexpr std::uint64_t PIECE_BYTES = 64 << 10;
constexpr std::uint64_t SEGMENT_BYTES = 256 << 10;  // the publisher's
constexpr int PUBLISHER_LEVEL = 9;

// The values serve both as benchmark arguments and as indexes into the fixture's two-element
// arrays, so they have to stay 0 and 1.
enum Layout { PRIMED = 0, SEGMENTED = 1 };

// Returns the bytes to compress and sets label to name their origin. A file shorter than
// FILE_BYTES is used at its own length; an unreadable or empty one falls back to the generated
// text.
std::string sourceBytes(std::string& label) {
    const char* path = std::getenv("RAVELKIN_BENCH_GAME_FILE");
    if (path != nullptr && *path != '\0') {
        std::ifstream in(path, std::ios::binary);
        std::string bytes(FILE_BYTES, '\0');
        in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Reading past the end of a short file sets the stream's fail state, but gcount still
        // tells how many bytes arrived. For a file that did not open it is 0, which leads to the
        // fallback below.
        bytes.resize(static_cast<std::size_t>(in.gcount()));
        if (!bytes.empty()) {
            label = std::filesystem::path(path).filename().string();
            return bytes;
        }
        std::fprintf(stderr, "cannot read %s: generated text instead\n", path);
    }
    label = "text";
    const std::vector<unsigned char> made = bench::makeData(FILE_BYTES, true, 5);
    return std::string(made.begin(), made.end());
}

// Both layouts of one source, built together so that the benchmarks compare the same content.
// streamPath and index are indexed by Layout and belong in pairs: an index describes just the
// stream of its own slot.
struct Fixture {
    TempFolder dir{TempFolder::STAY_OUT};
    std::string label;
    std::uint64_t fileBytes = 0;
    std::string streamPath[2];
    PieceIndex index[2];
    std::string target;
};

const Fixture& fixture() {
    static std::unique_ptr<Fixture> made;
    if (!made) {
        made = std::make_unique<Fixture>();
        const std::string file = sourceBytes(made->label);
        // The real size, which may be below FILE_BYTES. Throughput and the serial engine's size
        // argument both rest on it.
        made->fileBytes = file.size();
        // hardware_concurrency may return 0 when the count is unknown, hence the lower limit of
        // one thread.
        const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
        for (Layout layout : {PRIMED, SEGMENTED}) {
            // A segment size of 0 asks for the primed layout; otherwise segments of 256 KiB hold
            // four pieces of 64 KiB.
            PieceStream stream =
                makePieceStream(file, PIECE_BYTES, layout == SEGMENTED ? SEGMENT_BYTES : 0,
                                PUBLISHER_LEVEL, threads);
            made->streamPath[layout] =
                made->dir.file(layout == SEGMENTED ? "segmented.z" : "primed.z");
            bench::writeFile(made->streamPath[layout], stream.stream.data(), stream.stream.size());
            made->index[layout] = std::move(stream.index);
        }
        made->target = made->dir.file("temp");
    }
    return *made;
}

const char* layoutName(int layout) {
    return layout == SEGMENTED ? "256 KiB segments" : "every piece primed";
}

// Deletes the previous output with the clock stopped, so that each iteration starts without a
// target file and the deletion is not measured. The error_code overload keeps a failed removal
// from throwing.
void removeTarget(benchmark::State& state, const Fixture& f) {
    state.PauseTiming();
    std::error_code ignored;
    std::filesystem::remove(f.target, ignored);
    state.ResumeTiming();
}

void BM_PieceInflate(benchmark::State& state) {
    const Fixture& f = fixture();
    const auto layout = static_cast<Layout>(state.range(0));
    const auto threads = static_cast<unsigned>(state.range(1));
    state.SetLabel(f.label + ", " + layoutName(layout));
    for (auto _ : state) {
        removeTarget(state, f);
        std::string error;
        // The function reports failure by returning false with the reason in error, which becomes
        // the benchmark's message.
        if (!inflatePiecesSideBySide(f.streamPath[layout], f.index[layout], f.target, threads,
                                     error)) {
            state.SkipWithError(error.c_str());
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.fileBytes));
}
// The product gives eight runs, two layouts by four thread counts, of three iterations each. Real
// time is needed because the default CPU time covers the main thread and would miss work done on
// other threads.
BENCHMARK(BM_PieceInflate)
    ->ArgNames({"segmented", "threads"})
    ->ArgsProduct({{PRIMED, SEGMENTED}, {1, 2, 4, 8}})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// What the run does today: the whole stream through its one engine.
void BM_SerialEngine(benchmark::State& state) {
    const Fixture& f = fixture();
    const auto layout = static_cast<Layout>(state.range(0));
    state.SetLabel(f.label + ", " + layoutName(layout));
    auto engine = std::make_unique<BoundedInflateEngine>();
    for (auto _ : state) {
        removeTarget(state, f);
        // The third argument is the exact size of the inflated file, taken from the fixture, so a
        // shorter game file gets a matching value. Any result other than 0 counts as a failure.
        if (engine->inflateFile(f.streamPath[layout].c_str(), f.target.c_str(),
                                static_cast<std::int64_t>(f.fileBytes)) != 0) {
            state.SkipWithError("inflateFile failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.fileBytes));
}
// Real time is used here as well, so that these figures can be set directly beside those of the
// threaded runs.
BENCHMARK(BM_SerialEngine)
    ->ArgName("segmented")
    ->Arg(PRIMED)
    ->Arg(SEGMENTED)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
