// Fuzzes the side-by-side inflate of an indexed stream: the stream's bytes come from the input
// (its first byte picks 1 to 4 threads), the index stays the one of a fixed file in 4 KiB pieces
// and 8 KiB segments, so mutations land in primed pieces and in segment starts alike. Whatever
// the bytes, nothing crashes or hangs, and a stream that passes gives exactly the file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz_require.h"
#include "support/piece_stream.h"
#include "support/temp_folder.h"
#include "update/piece_inflate.h"

namespace {

struct Fixture {
    TempFolder folder{TempFolder::STAY_OUT};
    std::string file;
    PieceStream made;
    std::string streamPath = folder.file("file.z");
    std::string targetPath = folder.file("temp");
};

const Fixture& fixture() {
    static const Fixture* made = [] {
        auto* fixture = new Fixture;  // kept to the end: the folder outlives every input
        for (unsigned i = 0; fixture->file.size() < 20000; ++i) {
            fixture->file += "tile " + std::to_string(i * 7 % 61) + " holds unit " +
                             std::to_string(i % 23) + "\n";
        }
        fixture->made = makePieceStream(fixture->file, 4096, 8192, 6);
        return fixture;
    }();
    return *made;
}

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fixture();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const Fixture& f = fixture();
    const unsigned threads = 1 + data[0] % 4;
    // As long as the index says: a shorter or longer stream is refused at its length alone.
    std::string stream(reinterpret_cast<const char*>(data + 1), size - 1);
    stream.resize(f.made.stream.size(), '\0');
    std::FILE* out = std::fopen(f.streamPath.c_str(), "wb");
    require(out != nullptr && std::fwrite(stream.data(), 1, stream.size(), out) == stream.size() &&
                std::fclose(out) == 0,
            "the stream is written");
    std::remove(f.targetPath.c_str());
    std::string error;
    const bool inflated =
        inflatePiecesSideBySide(f.streamPath, f.made.index, f.targetPath, threads, error);
    if (inflated) {
        require(readAll(f.targetPath) == f.file, "a stream that passes gives exactly the file");
    } else {
        require(!error.empty(), "a refusal says why");
    }
    if (stream == f.made.stream) {
        require(inflated, "the publisher's own stream passes");
    }
    return 0;
}
