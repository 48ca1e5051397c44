// InflateEngine: inflates a file holding one zlib stream into another file.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

struct Inflater;

inline constexpr int ENGINE_BUFFER_SIZE = 4096;
inline constexpr int ENGINE_ABORTED = -7;

// The engine is its own zlib stream. One call at a time; hooks run on the
// caller's thread.
class InflateEngine : public z_stream_s {
  public:
    InflateEngine();
    // Tests and tools may own an engine through a base pointer.
    virtual ~InflateEngine() = default;

    // Called after every pass that ends with Z_OK, and once at the end.
    virtual void onProgress(int percent);
    // Called once at the end with "User Abort", "Zlib Error" or "Success".
    virtual void onStatus(const char* status);
    // Called with every block of inflated bytes once the target has taken it,
    // in order: a caller may digest the output without reading it back.
    virtual void onOutput(const unsigned char* bytes, std::size_t count);

    // 0 when the stream was inflated to its end, ENGINE_ABORTED, or the failing
    // code (a zlib code other than 0 and 1, or -1 (Z_ERRNO) after a failed
    // write or when the source or the target cannot be opened). A source that
    // cannot be opened leaves the target untouched; otherwise the target ends
    // up holding exactly the bytes inflated, whatever it held before (a cut
    // that fails is a failed write). Sources of 2 GiB or more
    // inflate correctly; only their percentages are then unreliable.
    int inflateFile(const char* source, const char* target);
    // The same for a stream held in memory (length bytes at source), read in
    // the same blocks: a small download that was kept in memory. The source
    // always opens.
    int inflateBytes(const unsigned char* source, std::size_t length, const char* target);

    // Whole percentage of the source consumed; reads only inputLength and total_in.
    int percentDone() const;

    std::int32_t abortRequested;
    std::FILE* inputFile;
    std::FILE* outputFile;
    std::int32_t inputLength;  // saturated at 2^31 - 1 for larger sources
    std::int32_t lastResult;
    unsigned char inputBuffer[ENGINE_BUFFER_SIZE];
    unsigned char outputBuffer[ENGINE_BUFFER_SIZE];

  private:
    int inflateInto(const char* target, std::int64_t sourceLength);
    std::size_t readInput();
    char* streamBuffers();
    bool runMainLoop();
    void runFinishingLoop();
    bool writeOutput();
    int finish(bool inflaterReady);

    Inflater* inflater_ = nullptr;  // the backend's state while inflateFile runs
    // The streams' buffers, made at the first call and kept: a large block
    // allocated and freed per file cost the system's page clearing each time.
    std::unique_ptr<char[]> streamBuffers_;
    const unsigned char* memorySource_ = nullptr;  // inflateBytes's source: the rest
    std::size_t memoryLeft_ = 0;
};
