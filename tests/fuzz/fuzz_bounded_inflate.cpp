// Fuzzes BoundedInflateEngine: the first two bytes are the bound (0xFFFF: none), the rest
// the stream. Checked against zlib's own inflation: the output passes the bound exactly when
// the stream inflates to more, is then stopped a few blocks past it, and is a prefix of the
// stream's bytes; within the bound the call is InflateEngine's. Files go to a private temp
// folder only.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/bounded_inflate_engine.h"
#include "fuzz_require.h"
#include "support/temp_folder.h"

namespace {

constexpr std::size_t OVERSHOOT_BYTES = 4 * ENGINE_BUFFER_SIZE;

std::string sourcePath;
std::string targetPath;

class RecordingEngine : public BoundedInflateEngine {
  public:
    void onStatus(const char* text) override {
        ++statusCalls;
        status = text;
    }
    int statusCalls = 0;
    std::string status;
};

// The code zlib ends with and the bytes before it, at most capBytes of them
// (enough to judge a bound below capBytes).
int referenceInflate(const std::uint8_t* data, std::size_t size, std::size_t capBytes,
                     std::string& out) {
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) {
        return Z_MEM_ERROR;
    }
    stream.next_in = const_cast<Bytef*>(data);
    stream.avail_in = static_cast<uInt>(size);
    std::vector<unsigned char> block(64 * 1024);
    int result;
    do {
        stream.next_out = block.data();
        stream.avail_out = static_cast<uInt>(block.size());
        result = inflate(&stream, Z_NO_FLUSH);
        out.append(reinterpret_cast<char*>(block.data()), block.size() - stream.avail_out);
    } while (result == Z_OK && (stream.avail_in > 0 || stream.avail_out == 0) &&
             out.size() <= capBytes);
    inflateEnd(&stream);
    return result;
}

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static const TempFolder folder(TempFolder::STAY_OUT);  // removed at exit
    sourcePath = folder.file("source");
    targetPath = folder.file("temp");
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
    {
        std::ofstream out(sourcePath, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        require(out.good(), "source written");
    }
    RecordingEngine engine;
    const int result = engine.inflateFile(sourcePath.c_str(), targetPath.c_str(), limitBytes);
    require(engine.statusCalls == 1, "one status at the end");
    require(engine.inputFile == nullptr && engine.outputFile == nullptr, "both files closed");
    const std::string written = readAll(targetPath);

    std::string expected;
    const std::size_t cap =
        limitBytes < 0 ? SIZE_MAX : static_cast<std::size_t>(limitBytes) + 65536;
    const int reference = referenceInflate(data, size, cap, expected);
    const bool passes = limitBytes >= 0 && expected.size() > static_cast<std::size_t>(limitBytes);
    require(engine.outputLimitPassed() == passes,
            "stopped exactly when the stream passes its bound");
    if (passes) {
        require(result == ENGINE_ABORTED && engine.status == "User Abort", "stopped as an abort");
        require(written.size() > static_cast<std::size_t>(limitBytes) &&
                    written.size() <= static_cast<std::size_t>(limitBytes) + OVERSHOOT_BYTES,
                "stopped within a few blocks past the bound");
        require(expected.compare(0, written.size(), written) == 0,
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
