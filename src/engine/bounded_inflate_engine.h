// BoundedInflateEngine: InflateEngine with a bound on how much a stream may inflate to.
#pragma once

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
    // Without a bound: exactly InflateEngine's inflateFile.
    using InflateEngine::inflateFile;
    // Inflates as InflateEngine does while the output is at most limitBytes
    // (negative: no bound).
    int inflateFile(const char* source, const char* target, std::int64_t limitBytes);

    // True when the last call was stopped because its output passed the bound.
    bool outputLimitPassed() const { return limitPassed_; }

    // Counts the output of the pass and asks for the abort once it passes the bound.
    void onProgress(int percent) override;

  private:
    std::int64_t limitBytes_ = -1;
    std::int64_t outputBytes_ = 0;
    uLong lastTotalOut_ = 0;
    bool limitPassed_ = false;
};

// The one engine of the updater.
extern BoundedInflateEngine updateEngine;
