#include "engine/inflate_engine.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "base/scratch_file.h"
#include "engine/inflater.h"
#include "engine/stream_length.h"

namespace {

// Large stdio buffers, so the 4096-byte reads and writes do not each reach the kernel.
constexpr std::size_t STREAM_BUFFER_SIZE = 256 * 1024;

std::int32_t saturatedLength(std::int64_t length) {
    if (length < 0) {
        return 0;
    }
    constexpr std::int64_t LIMIT = std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(length > LIMIT ? LIMIT : length);
}

}  // namespace

// The base is value-initialised: zalloc, zfree and opaque null (zlib's own
// allocator), and total_in defined for percentDone before the first call.
InflateEngine::InflateEngine()
    : z_stream_s{},
      abortRequested(0),
      inputFile(nullptr),
      outputFile(nullptr),
      inputLength(0),
      lastResult(0) {}

void InflateEngine::onProgress(int) {}

void InflateEngine::onStatus(const char*) {}

void InflateEngine::onOutput(const unsigned char*, std::size_t) {}

int InflateEngine::percentDone() const {
    if (inputLength == 0) {
        return 100;
    }
    // 32-bit unsigned arithmetic throughout: total_in is wider on this platform.
    const auto consumed = static_cast<std::uint32_t>(total_in);
    if (inputLength <= 10000000) {
        return static_cast<int>(consumed * 100u / static_cast<std::uint32_t>(inputLength));
    }
    return static_cast<int>(consumed / static_cast<std::uint32_t>(inputLength / 100));
}

int InflateEngine::inflateFile(const char* source, const char* target) {
    inputFile = std::fopen(source, "rb");
    // A missing source must not create or empty the target.
    if (inputFile == nullptr) {
        lastResult = Z_ERRNO;
        abortRequested = 0;
        inputLength = 0;
        return finish(false);
    }
    if (char* buffers = streamBuffers()) {
        std::setvbuf(inputFile, buffers, _IOFBF, STREAM_BUFFER_SIZE);
    }
    return inflateInto(target, streamLength(inputFile));
}

int InflateEngine::inflateBytes(const unsigned char* source, std::size_t length,
                                const char* target) {
    memorySource_ = source;
    memoryLeft_ = source == nullptr ? 0 : length;
    return inflateInto(target, static_cast<std::int64_t>(memoryLeft_));
}

// The source is open (a file, or memory): the inflation into target.
int InflateEngine::inflateInto(const char* target, std::int64_t sourceLength) {
    lastResult = Z_OK;
    avail_in = 0;
    next_out = outputBuffer;
    avail_out = ENGINE_BUFFER_SIZE;
    abortRequested = 0;

    // An existing target is written over and cut at the end, not emptied
    // first: on ext4 a file emptied and written again is flushed to the disk
    // at its close, which cost a small file's update about a tenth of its time.
    // The target is never written through a link, nor into a file with another
    // name: anything of the kind at its name is removed for a new file.
    outputFile = openScratchFile(target, ScratchMode::REWRITE);
    if (outputFile == nullptr) {
        inputLength = 0;
        lastResult = Z_ERRNO;
        return finish(false);
    }
    if (char* buffers = streamBuffers()) {
        std::setvbuf(outputFile, buffers + STREAM_BUFFER_SIZE, _IOFBF, STREAM_BUFFER_SIZE);
    }

    inputLength = saturatedLength(sourceLength);
    inflaterBegin(*this, inflater_);

    if (runMainLoop()) {
        runFinishingLoop();
    }
    return finish(true);
}

// The input stream's buffer, followed by the output stream's; nullptr
// without the memory (the streams then keep stdio's own).
char* InflateEngine::streamBuffers() {
    if (streamBuffers_ == nullptr) {
        streamBuffers_.reset(new (std::nothrow) char[2 * STREAM_BUFFER_SIZE]);
    }
    return streamBuffers_.get();
}

// The next block of the source into inputBuffer; 0 at its end.
std::size_t InflateEngine::readInput() {
    if (inputFile != nullptr) {
        return std::fread(inputBuffer, 1, ENGINE_BUFFER_SIZE, inputFile);
    }
    const std::size_t block = std::min<std::size_t>(memoryLeft_, ENGINE_BUFFER_SIZE);
    if (block > 0) {
        std::memcpy(inputBuffer, memorySource_, block);
        memorySource_ += block;
        memoryLeft_ -= block;
    }
    return block;
}

// True when the finishing loop follows; false after an abort or a failed write.
bool InflateEngine::runMainLoop() {
    if (abortRequested != 0) {
        return false;
    }
    for (;;) {
        if (avail_in == 0) {
            next_in = inputBuffer;
            avail_in = static_cast<uInt>(readInput());
            if (avail_in == 0) {
                return true;
            }
        }
        lastResult = inflaterStep(inflater_, *this, Z_NO_FLUSH);
        if (!writeOutput()) {
            lastResult = Z_ERRNO;
            return false;
        }
        if (lastResult != Z_OK) {
            return true;
        }
        onProgress(percentDone());
        if (abortRequested != 0) {
            return false;
        }
    }
}

void InflateEngine::runFinishingLoop() {
    if (abortRequested != 0) {
        return;
    }
    for (;;) {
        lastResult = inflaterStep(inflater_, *this, Z_FINISH);
        if (avail_out == ENGINE_BUFFER_SIZE) {
            return;
        }
        if (!writeOutput()) {
            lastResult = Z_ERRNO;
            return;
        }
        if (lastResult != Z_OK) {
            return;
        }
        // zlib never ends a finishing pass with Z_OK; an inflater that still
        // holds output of the last block does, and reports it like the main loop.
        onProgress(percentDone());
        if (abortRequested != 0) {
            return;
        }
    }
}

// Hands the inflated bytes to the target in one write; false when fewer were taken.
bool InflateEngine::writeOutput() {
    const std::size_t pending = ENGINE_BUFFER_SIZE - avail_out;
    if (pending == 0) {
        return true;
    }
    if (std::fwrite(outputBuffer, 1, pending, outputFile) != pending) {
        return false;
    }
    onOutput(outputBuffer, pending);
    next_out = outputBuffer;
    avail_out = ENGINE_BUFFER_SIZE;
    return true;
}

int InflateEngine::finish(bool inflaterReady) {
    // With a large stdio buffer a full disk shows only here: a result of
    // "Success" must mean the bytes reached the file, and that no byte of an
    // older file stays behind them.
    if (outputFile != nullptr && !cutStreamAtPosition(outputFile) &&
        (lastResult == Z_OK || lastResult == Z_STREAM_END)) {
        lastResult = Z_ERRNO;
    }
    onProgress(inputLength == 0 ? 100 : percentDone());
    if (inflaterReady) {
        inflaterEnd(*this, inflater_);
    }
    if (abortRequested != 0) {
        onStatus("User Abort");
    } else if (lastResult != Z_OK && lastResult != Z_STREAM_END) {
        onStatus("Zlib Error");
    } else {
        onStatus("Success");
        lastResult = Z_OK;
    }
    if (inputFile != nullptr) {
        std::fclose(inputFile);
    }
    inputFile = nullptr;
    memorySource_ = nullptr;
    memoryLeft_ = 0;
    if (outputFile != nullptr) {
        std::fclose(outputFile);
    }
    outputFile = nullptr;
    return abortRequested != 0 ? ENGINE_ABORTED : lastResult;
}
