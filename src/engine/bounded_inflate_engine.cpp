#include "engine/bounded_inflate_engine.h"

BoundedInflateEngine updateEngine;

void BoundedInflateEngine::beginBounded(std::int64_t limitBytes, OutputDigest digest) {
    limitBytes_ = limitBytes;
    digest_ = digest;
    digestValue_ = 0;
    writtenBytes_ = 0;
    outputBytes_ = 0;
    // inflateInit starts total_out at 0; a source that cannot be opened never
    // reaches it, and the end's progress report must not count the last call's.
    total_out = 0;
    lastTotalOut_ = 0;
    limitPassed_ = false;
}

int BoundedInflateEngine::endBounded(int result) {
    limitBytes_ = -1;
    digest_ = nullptr;
    return result;
}

int BoundedInflateEngine::inflateFile(const char* source, const char* target,
                                      std::int64_t limitBytes, OutputDigest digest) {
    beginBounded(limitBytes, digest);
    return endBounded(InflateEngine::inflateFile(source, target));
}

int BoundedInflateEngine::inflateBytes(const unsigned char* source, std::size_t length,
                                       const char* target, std::int64_t limitBytes,
                                       OutputDigest digest) {
    beginBounded(limitBytes, digest);
    return endBounded(InflateEngine::inflateBytes(source, length, target));
}

void BoundedInflateEngine::onOutput(const unsigned char* bytes, std::size_t count) {
    InflateEngine::onOutput(bytes, count);
    if (digest_ != nullptr) {
        digestValue_ = digest_(digestValue_, bytes, count);
        writtenBytes_ += static_cast<std::int64_t>(count);
    }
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
