// BoundedInflateEngine: InflateEngine with a bound on how much a stream may inflate to.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/inflate_engine.h"

// A stream that inflates past its bound is stopped through the engine's own
// abort: its status is "User Abort", its result ENGINE_ABORTED, and
// outputLimitPassed() tells it from an abort of the caller. The bound is
// looked at after every pass that reports progress (each writes at most one
// ENGINE_BUFFER_SIZE block), so the target then holds at most a few blocks
// more than the bound.
class BoundedInflateEngine : public InflateEngine {
  public:
    // Without a bound: exactly InflateEngine's.
    using InflateEngine::inflateBytes;
    using InflateEngine::inflateFile;
    // A running digest of the output (a CRC-32 update, say): 0 to start.
    using OutputDigest = std::uint32_t (*)(std::uint32_t digest, const void* bytes,
                                           std::size_t count);

    // Inflates as InflateEngine does while the output is at most limitBytes
    // (negative: no bound). With digest, the bytes the target took are
    // digested on the way (outputDigest, outputBytes).
    int inflateFile(const char* source, const char* target, std::int64_t limitBytes,
                    OutputDigest digest = nullptr);
    int inflateBytes(const unsigned char* source, std::size_t length, const char* target,
                     std::int64_t limitBytes, OutputDigest digest = nullptr);

    // True when the last call was stopped because its output passed the bound.
    bool outputLimitPassed() const { return limitPassed_; }
    // Of the last call with a digest: the digest of every byte the target
    // took, and their count. A result of 0 means the target holds exactly those.
    std::uint32_t outputDigest() const { return digestValue_; }
    std::int64_t outputBytes() const { return writtenBytes_; }

    // Counts the output of the pass and asks for the abort once it passes the bound.
    void onProgress(int percent) override;
    void onOutput(const unsigned char* bytes, std::size_t count) override;

  private:
    void beginBounded(std::int64_t limitBytes, OutputDigest digest);
    int endBounded(int result);

    std::int64_t limitBytes_ = -1;
    std::int64_t outputBytes_ = 0;
    uLong lastTotalOut_ = 0;
    bool limitPassed_ = false;
    OutputDigest digest_ = nullptr;
    std::uint32_t digestValue_ = 0;
    std::int64_t writtenBytes_ = 0;
};

// The one engine of the updater.
extern BoundedInflateEngine updateEngine;
