// The manifest reader: lines per second through the text-stream reader, and with the split.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench_support.h"
#include "download/transfer_state.h"
#include "formats/manifest.h"
#include "support/temp_folder.h"

namespace {

constexpr int LINES = 100000;

// A manifest of LINES entries with CR LF ends, the way a Windows studio writes it.
const std::filesystem::path& manifestFile() {
    static const TempFolder dir(TempFolder::STAY_OUT);
    static const std::filesystem::path path = [] {
        std::string text;
        for (int i = 0; i < LINES; ++i) {
            text += "data/level" + std::to_string(i % 40) + "/asset_" + std::to_string(i) +
                    ".pak," + std::to_string(40000 + i * 7) + "," + std::to_string(90000 + i * 13) +
                    "," + std::to_string(static_cast<std::int32_t>(2654435761u * i)) + "\r\n";
        }
        const std::filesystem::path p = dir.file("update.dat");
        bench::writeFile(p, text.data(), text.size());
        return p;
    }();
    return path;
}

// range 0: read the lines only; 1: also split them and read the two number fields.
void BM_ManifestRead(benchmark::State& state) {
    const auto& path = manifestFile();
    const bool split = state.range(0) != 0;
    state.SetLabel(split ? "read+split+parse" : "read");
    std::int64_t lines = 0;
    for (auto _ : state) {
        std::FILE* stream = std::fopen(path.c_str(), "rb");
        if (stream == nullptr) {
            state.SkipWithError("cannot open the manifest");
            break;
        }
        ManifestReader reader(stream);
        std::int64_t sum = 0;
        while (!reader.atEnd()) {
            reader.readLine(currentFile);
            if (currentFile.empty()) {
                continue;
            }
            ++lines;
            if (split) {
                const ManifestEntry entry = splitManifestLine(currentFile);
                sum += parseManifestNumber(entry[2]) + parseManifestNumber(entry[3]);
            }
        }
        std::fclose(stream);
        benchmark::DoNotOptimize(sum);
    }
    state.counters["lines"] =
        benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ManifestRead)
    ->ArgName("split")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
