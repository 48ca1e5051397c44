// Fuzzes InflateEngine on arbitrary (mostly corrupt) streams against zlib's
// one-call inflation. Files go to a private temp folder only.
#include <unistd.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/inflate_engine.h"
#include "fuzz_require.h"
#include "support/temp_folder.h"

namespace {

std::string sourcePath;
std::string targetPath;

class RecordingEngine : public InflateEngine {
  public:
    void onProgress(int percent) override {
        require(percent >= 0 && percent <= 100, "percent in 0..100");
        require(percent >= lastPercent, "progress never goes back");
        lastPercent = percent;
    }
    void onStatus(const char* text) override {
        ++statusCalls;
        status = text;
    }
    int lastPercent = 0;
    int statusCalls = 0;
    std::string status;
};

// Z_STREAM_END and the bytes, or another code and whatever came before it.
int referenceInflate(const std::uint8_t* data, std::size_t size, std::string& out) {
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
    } while (result == Z_OK && (stream.avail_in > 0 || stream.avail_out == 0));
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
    {
        std::ofstream out(sourcePath, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        require(out.good(), "source written");
    }
    RecordingEngine engine;
    int result = engine.inflateFile(sourcePath.c_str(), targetPath.c_str());
    require(engine.statusCalls == 1, "one status at the end");
    require(engine.inputFile == nullptr && engine.outputFile == nullptr, "both files closed");
    require((result == 0) == (engine.status == "Success"), "Success means result 0");

    std::string expected;
    int reference = referenceInflate(data, size, expected);
    if (reference == Z_STREAM_END) {
        require(result == 0, "a whole stream inflates");
        require(readAll(targetPath) == expected, "the bytes of the stream");
    } else {
        require(result != 0, "a broken stream is not a success");
    }
    return 0;
}
