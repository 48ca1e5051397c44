// The raw piece inflater on zlib (inflateInit2 with -15 window bits, a preset dictionary as the
// window).
#include <zlib.h>

#include <new>
#include <utility>

#include "engine/raw_inflater.h"

struct RawInflaterState {
    z_stream stream{};
    bool primed = false;
    bool atBoundary = false;  // as the last step that moved anything left it
    ~RawInflaterState() { inflateEnd(&stream); }
};

RawInflater::RawInflater() {
    auto state = std::unique_ptr<RawInflaterState>(new (std::nothrow) RawInflaterState);
    // A stream whose start failed is safe to end: inflateEnd refuses it.
    if (state != nullptr && inflateInit2(&state->stream, -15) == Z_OK) {
        state_ = std::move(state);
    }
}

RawInflater::~RawInflater() = default;

bool RawInflater::begin(const unsigned char* window, std::size_t windowBytes) {
    z_stream& z = state_->stream;
    if (inflateReset(&z) != Z_OK) {
        return false;
    }
    constexpr std::size_t WINDOW_BYTES = 32 << 10;
    if (windowBytes > WINDOW_BYTES) {
        window += windowBytes - WINDOW_BYTES;
        windowBytes = WINDOW_BYTES;
    }
    state_->primed = windowBytes > 0;
    state_->atBoundary = false;
    return windowBytes == 0 ||
           inflateSetDictionary(&z, window, static_cast<uInt>(windowBytes)) == Z_OK;
}

RawStatus RawInflater::step(const unsigned char* in, std::size_t inBytes, unsigned char* out,
                            std::size_t outBytes, std::size_t& inUsed, std::size_t& outMade) {
    z_stream& z = state_->stream;
    z.next_in = const_cast<Bytef*>(in);  // zlib's interface: it never writes through next_in
    z.avail_in = static_cast<uInt>(inBytes);
    z.next_out = out;
    z.avail_out = static_cast<uInt>(outBytes);
    const int result = inflate(&z, Z_NO_FLUSH);
    inUsed = inBytes - z.avail_in;
    outMade = outBytes - z.avail_out;
    // data_type: the bits held back, +64 inside the last block, +128 right
    // after a block's end, +256 inside a length or copy. A later call that
    // finds no input moves on to read the next header and clears it: kept
    // from the last call that moved anything.
    if (inUsed > 0 || outMade > 0) {
        state_->atBoundary = (z.data_type & (7 | 64 | 128 | 256)) == 128;
    }
    switch (result) {
        case Z_OK:
        case Z_BUF_ERROR:  // no progress possible: the caller sees nothing used or made
            return RawStatus::PROGRESS;
        case Z_STREAM_END:
            return RawStatus::FINAL_BLOCK;
        case Z_DATA_ERROR:
            // zlib says "invalid distance too far back" only in its message.
            return state_->primed ? RawStatus::BAD_DATA : RawStatus::TOO_FAR_BACK;
        default:
            return RawStatus::BAD_DATA;
    }
}

bool RawInflater::atBlockBoundary() const {
    return state_->atBoundary;
}

std::size_t RawInflater::bytesPastTheEnd() const {
    return 0;  // zlib takes a byte only when it needs its bits
}
