// What the inflation fuzzers share: a recording engine, their files, zlib's inflation to judge by.
// judge by.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_require.h"
#include "support/temp_folder.h"

// An engine that counts its status calls and keeps the last.
template <typename Engine>
class StatusRecordingEngine : public Engine {
  public:
    void onStatus(const char* text) override {
        ++statusCalls;
        status = text;
    }
    int statusCalls = 0;
    std::string status;
};

// The engine's source and target, in a private temp folder removed at exit.
struct InflateFiles {
    std::string source;
    std::string target;
};

inline const InflateFiles& inflateFiles() {
    static const TempFolder folder(TempFolder::STAY_OUT);
    static const InflateFiles files{folder.file("source"), folder.file("temp")};
    return files;
}

inline void writeSource(const std::uint8_t* data, std::size_t size) {
    std::ofstream out(inflateFiles().source, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    require(out.good(), "source written");
}

inline std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The code zlib ends with (Z_STREAM_END for a whole stream) and the bytes before it, at most
// about capBytes of them (enough to judge a bound below capBytes).
inline int referenceInflate(const std::uint8_t* data, std::size_t size, std::string& out,
                            std::size_t capBytes = SIZE_MAX) {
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
