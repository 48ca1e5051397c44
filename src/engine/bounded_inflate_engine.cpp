#include "engine/bounded_inflate_engine.h"

BoundedInflateEngine updateEngine;

int BoundedInflateEngine::inflateFile(const char* source, const char* target,
                                      std::int64_t limitBytes) {
    limitBytes_ = limitBytes;
    outputBytes_ = 0;
    // inflateInit starts total_out at 0; a source that cannot be opened never
    // reaches it, and the end's progress report must not count the last call's.
    total_out = 0;
    lastTotalOut_ = 0;
    limitPassed_ = false;
    int result = InflateEngine::inflateFile(source, target);
    limitBytes_ = -1;
    return result;
}

void BoundedInflateEngine::onProgress(int percent) {
    InflateEngine::onProgress(percent);
    if (limitBytes_ < 0) {
        return;
    }
    // total_out may be 32 bits wide and wrap; one pass adds at most a buffer.
    outputBytes_ += static_cast<uLong>(total_out - lastTotalOut_);
    lastTotalOut_ = total_out;
    if (outputBytes_ > limitBytes_) {
        limitPassed_ = true;
        abortRequested = 1;
    }
}
