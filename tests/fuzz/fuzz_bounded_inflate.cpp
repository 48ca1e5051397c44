// Fuzzes BoundedInflateEngine: the first two bytes are the bound (0xFFFF: none), the rest
// the stream. Checked against zlib's own inflation: the output passes the bound exactly when
// the stream inflates to more, is then stopped a few blocks past it, and is a prefix of the
// stream's bytes; within the bound the call is InflateEngine's (a broken stream may instead
// fail before its bound, with fewer bytes than zlib gives). Files go to a private temp folder
// only.
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/bounded_inflate_engine.h"
#include "fuzz_require.h"
#include "inflate_reference.h"

namespace {

constexpr std::size_t OVERSHOOT_BYTES = 4 * ENGINE_BUFFER_SIZE;

using RecordingEngine = StatusRecordingEngine<BoundedInflateEngine>;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    inflateFiles();  // the folder made before the first input
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const unsigned boundField = data[0] | (data[1] << 8);
    const long long limitBytes = boundField == 0xFFFF ? -1 : boundField;
    data += 2;
    size -= 2;
    writeSource(data, size);
    const InflateFiles& files = inflateFiles();
    RecordingEngine engine;
    const int result = engine.inflateFile(files.source.c_str(), files.target.c_str(), limitBytes);
    require(engine.statusCalls == 1, "one status at the end");
    require(engine.inputFile == nullptr && engine.outputFile == nullptr, "both files closed");
    const std::string written = readAll(files.target);

    std::string expected;
    const std::size_t cap =
        limitBytes < 0 ? SIZE_MAX : static_cast<std::size_t>(limitBytes) + 65536;
    const int reference = referenceInflate(data, size, expected, cap);
    const bool passes = limitBytes >= 0 && expected.size() > static_cast<std::size_t>(limitBytes);
    const bool broken = reference != Z_STREAM_END;
    // What both inflaters gave: of a broken stream zlib's bytes end at its
    // fault, and ISA-L's may differ only from the block zlib refused.
    const std::size_t shared = std::min(written.size(), expected.size());
    const bool sharedPrefix = expected.compare(0, shared, written, 0, shared) == 0;
    // Of a broken stream an inflater may give fewer bytes before its fault
    // than zlib (ISA-L's drops the block it fails in), or read on through a
    // code table zlib refuses (ISA-L checks fewer of them): the bound holds
    // all the same, and the run's CRC-32 check refuses what it wrote.
    require(engine.outputLimitPassed() == passes ||
                (broken && !engine.outputLimitPassed() && result != 0 &&
                 result != ENGINE_ABORTED && sharedPrefix) ||
                (broken && engine.outputLimitPassed()),
            "stopped exactly when the stream passes its bound");
    if (engine.outputLimitPassed()) {
        require(result == ENGINE_ABORTED && engine.status == "User Abort", "stopped as an abort");
        require(written.size() > static_cast<std::size_t>(limitBytes) &&
                    written.size() <= static_cast<std::size_t>(limitBytes) + OVERSHOOT_BYTES,
                "stopped within a few blocks past the bound");
        require(broken ? sharedPrefix : expected.compare(0, written.size(), written) == 0,
                "a prefix of the stream's bytes");
    } else if (reference == Z_STREAM_END) {
        require(result == 0 && engine.status == "Success",
                "a whole stream within its bound inflates");
        require(written == expected, "the bytes of the stream");
    } else {
        require(result != 0 && result != ENGINE_ABORTED,
                "a broken stream fails as without a bound");
    }
    return 0;
}
