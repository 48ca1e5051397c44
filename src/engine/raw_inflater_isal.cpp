// The raw piece inflater on ISA-L (isal_inflate on raw deflate, the window set as its
// dictionary): several times faster than zlib's when given large blocks.
#include <isa-l/igzip_lib.h>

#include <cstdint>
#include <new>

#include "engine/raw_inflater.h"

struct RawInflaterState {
    inflate_state isal;
};

RawInflater::RawInflater() : state_(new (std::nothrow) RawInflaterState) {}

RawInflater::~RawInflater() = default;

bool RawInflater::begin(const unsigned char* window, std::size_t windowBytes) {
    inflate_state& state = state_->isal;
    isal_inflate_init(&state);
    state.crc_flag = ISAL_DEFLATE;  // raw deflate, no check of its own
    state.hist_bits = 0;            // the full 32 KiB
    constexpr std::size_t WINDOW_BYTES = 32 << 10;
    if (windowBytes > WINDOW_BYTES) {
        window += windowBytes - WINDOW_BYTES;
        windowBytes = WINDOW_BYTES;
    }
    // ISA-L copies the dictionary and never writes through the pointer.
    return windowBytes == 0 ||
           isal_inflate_set_dict(&state, const_cast<unsigned char*>(window),
                                 static_cast<std::uint32_t>(windowBytes)) == COMP_OK;
}

RawStatus RawInflater::step(const unsigned char* in, std::size_t inBytes, unsigned char* out,
                            std::size_t outBytes, std::size_t& inUsed, std::size_t& outMade) {
    inflate_state& state = state_->isal;
    const auto given = static_cast<std::uint32_t>(inBytes);
    const auto room = static_cast<std::uint32_t>(outBytes);
    state.next_in = const_cast<unsigned char*>(in);  // only read
    state.avail_in = given;
    state.next_out = out;
    state.avail_out = room;
    const int result = isal_inflate(&state);
    // After some faults ISA-L leaves its counts past the buffers' ends: what
    // it used and made is never more than it was given room for.
    inUsed = state.avail_in <= given ? given - state.avail_in : given;
    outMade = state.avail_out <= room ? room - state.avail_out : 0;
    if (result == ISAL_INVALID_LOOKBACK) {
        return RawStatus::TOO_FAR_BACK;
    }
    if (result < 0) {
        return RawStatus::BAD_DATA;
    }
    return state.block_state == ISAL_BLOCK_FINISH ? RawStatus::FINAL_BLOCK : RawStatus::PROGRESS;
}

bool RawInflater::atBlockBoundary() const {
    // After a block's end ISA-L waits in NEW_HDR or, once it has looked for
    // the next header and found no input, in HDR; either way nothing held.
    const inflate_state& state = state_->isal;
    return (state.block_state == ISAL_BLOCK_NEW_HDR || state.block_state == ISAL_BLOCK_HDR) &&
           state.read_in_length == 0 && state.tmp_in_size == 0;
}

std::size_t RawInflater::bytesPastTheEnd() const {
    // Whole bytes still in its bit buffer (less than one byte is the final block's padding).
    return static_cast<std::size_t>(state_->isal.read_in_length / 8);
}
