// Fuzzes InflateEngine on arbitrary (mostly corrupt) streams against zlib's
// one-call inflation. Files go to a private temp folder only.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/inflate_engine.h"
#include "fuzz_require.h"
#include "inflate_reference.h"

namespace {

// Holds progress reports to their range and order on corrupt streams too. The same percent may be
// reported twice; lastPercent starts at 0 again with the new engine made for each input.
class RecordingEngine : public StatusRecordingEngine<InflateEngine> {
  public:
    void onProgress(int percent) override {
        require(percent >= 0 && percent <= 100, "percent in 0..100");
        require(percent >= lastPercent, "progress never goes back");
        lastPercent = percent;
    }
    int lastPercent = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    inflateFiles();  // the folder made before the first input
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    writeSource(data, size);
    const InflateFiles& files = inflateFiles();
    RecordingEngine engine;
    int result = engine.inflateFile(files.source.c_str(), files.target.c_str());
    require(engine.statusCalls == 1, "one status at the end");
    require(engine.inputFile == nullptr && engine.outputFile == nullptr, "both files closed");
    // Compared as two truth values, so it fails both for "Success" with an error code and for
    // result 0 with another status.
    require((result == 0) == (engine.status == "Success"), "Success means result 0");

    std::string expected;
    int reference = referenceInflate(data, size, expected);
    // zlib's verdict decides which result is due. The bytes are compared only for a whole stream,
    // since two inflaters may stop at different points of a broken one.
    if (reference == Z_STREAM_END) {
        require(result == 0, "a whole stream inflates");
        require(readAll(files.target) == expected, "the bytes of the stream");
    } else {
        require(result != 0, "a broken stream is not a success");
    }
    return 0;
}
