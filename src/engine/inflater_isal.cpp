// ISA-L's inflater, several times faster than zlib's on one core, for the
// streams the publisher writes: a zlib header that asks for the full 32 KiB
// window and no preset dictionary. ISA-L then reads the header, inflates, and
// checks the Adler-32 trailer itself. Any other start (a smaller window, a
// dictionary, a bad header, fewer than two bytes) goes to zlib, so that such
// streams are refused or inflated exactly as zlib does it, with its codes.
//
// ISA-L is fast only with large blocks to work on (given 4 KiB at a time it
// spends most of its time carrying its window over): the steps gather the
// caller's input into a block of their own and inflate each block into a
// buffer of their own, handing the caller's output as much of it as fits.
// New input is taken only once everything inflated has been handed out, so
// the output stays within one buffer of the input taken; what is left of the
// last block comes out in the finishing steps, Z_OK while there is more.
// total_in counts the bytes ISA-L used, so bytes after the stream's end that
// were gathered are not counted.
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "engine/inflate_engine.h"  // ENGINE_BUFFER_SIZE: the caller's reads
#include "engine/inflater.h"

constexpr std::uint32_t GATHERED_BYTES = 64 * 1024;
constexpr std::uint32_t INFLATED_BYTES = 128 * 1024;

struct Inflater {
    enum class Mode { UNDECIDED, ISAL, ZLIB };
    Mode mode = Mode::UNDECIDED;
    int settled = Z_OK;  // Z_STREAM_END or an error, once reached
    std::uint32_t gatheredFrom = 0;  // gathered[gatheredFrom, gatheredTo) not yet inflated
    std::uint32_t gatheredTo = 0;
    std::uint32_t pendingFrom = 0;  // inflated[pendingFrom, pendingTo) not yet handed out
    std::uint32_t pendingTo = 0;
    inflate_state isal;
    unsigned char gathered[GATHERED_BYTES];
    unsigned char inflated[INFLATED_BYTES];
};

namespace {

// The zlib header of the one kind ISA-L takes here: deflate, 32 KiB window,
// a valid check, no dictionary.
bool isPlainHeader(const unsigned char* header) {
    const unsigned cmf = header[0];
    const unsigned flg = header[1];
    return (cmf & 0x0f) == 8 && (cmf >> 4) == 7 && (cmf * 256 + flg) % 31 == 0 &&
           (flg & 0x20) == 0;
}

// Hands out what is pending; true when something was.
bool handOut(Inflater& inflater, z_stream& stream) {
    const std::uint32_t count =
        std::min<std::uint32_t>(inflater.pendingTo - inflater.pendingFrom, stream.avail_out);
    if (count == 0) {
        return false;
    }
    std::memcpy(stream.next_out, inflater.inflated + inflater.pendingFrom, count);
    inflater.pendingFrom += count;
    stream.next_out += count;
    stream.avail_out -= count;
    stream.total_out += count;
    return true;
}

// Takes as much of the caller's input as the block has room for.
std::uint32_t gather(Inflater& inflater, z_stream& stream) {
    if (inflater.gatheredFrom > 0) {
        std::memmove(inflater.gathered, inflater.gathered + inflater.gatheredFrom,
                     inflater.gatheredTo - inflater.gatheredFrom);
        inflater.gatheredTo -= inflater.gatheredFrom;
        inflater.gatheredFrom = 0;
    }
    const std::uint32_t count = std::min(stream.avail_in, GATHERED_BYTES - inflater.gatheredTo);
    if (count > 0) {
        std::memcpy(inflater.gathered + inflater.gatheredTo, stream.next_in, count);
        inflater.gatheredTo += count;
        stream.next_in += count;
        stream.avail_in -= count;
    }
    return count;
}

// What a step that handed out output returns: the end or the error once nothing is left.
int afterHandOut(const Inflater& inflater) {
    return inflater.pendingFrom == inflater.pendingTo ? inflater.settled : Z_OK;
}

int isalStep(Inflater& inflater, z_stream& stream, int flush) {
    if (handOut(inflater, stream)) {
        return afterHandOut(inflater);
    }
    if (inflater.settled != Z_OK) {
        return inflater.settled;
    }
    // The first input and a short one (the source's last) are inflated at
    // once, as zlib would: a small stream is then done in the first step.
    const bool first = stream.total_in == 0 && stream.total_out == 0;
    const std::uint32_t taken = gather(inflater, stream);
    if (taken == static_cast<std::uint32_t>(ENGINE_BUFFER_SIZE) && !first &&
        inflater.gatheredTo < GATHERED_BYTES && flush != Z_FINISH) {
        return Z_OK;  // the block is not full yet: the caller brings more
    }
    inflate_state& state = inflater.isal;
    state.next_in = inflater.gathered + inflater.gatheredFrom;
    state.avail_in = inflater.gatheredTo - inflater.gatheredFrom;
    state.next_out = inflater.inflated;
    state.avail_out = INFLATED_BYTES;
    const std::uint32_t given = inflater.gatheredTo - inflater.gatheredFrom;
    const int result = isal_inflate(&state);
    // After some faults ISA-L leaves its counts past the buffers' ends: what
    // it used and made is never more than it was given room for.
    const std::uint32_t used = state.avail_in <= given ? given - state.avail_in : given;
    inflater.gatheredFrom += used;
    stream.total_in += used;
    inflater.pendingFrom = 0;
    inflater.pendingTo = state.avail_out <= INFLATED_BYTES ? INFLATED_BYTES - state.avail_out : 0;
    if (result == ISAL_NEED_DICT) {
        inflater.settled = Z_NEED_DICT;
    } else if (result == ISAL_INCORRECT_CHECKSUM) {
        inflater.settled = Z_DATA_ERROR;  // every byte is the stream's; its Adler-32 is wrong
    } else if (result < 0) {
        // A bad block, symbol, distance or wrapper: zlib says Z_DATA_ERROR to
        // each. ISA-L finds some faults only after inflating past them (a
        // distance too far back is copied first), so nothing of this block
        // goes out: what the target holds is always the stream's bytes.
        inflater.settled = Z_DATA_ERROR;
        inflater.pendingTo = 0;
    } else if (state.block_state == ISAL_BLOCK_FINISH) {
        inflater.settled = Z_STREAM_END;
    }
    if (handOut(inflater, stream) || inflater.settled != Z_OK) {
        return afterHandOut(inflater);
    }
    return taken == 0 && used == 0 ? Z_BUF_ERROR : Z_OK;
}

}  // namespace

void inflaterBegin(z_stream&, Inflater*& inflater) {
    inflater = new (std::nothrow) Inflater;
}

int inflaterStep(Inflater* inflater, z_stream& stream, int flush) {
    if (inflater == nullptr) {
        return Z_MEM_ERROR;
    }
    if (inflater->mode == Inflater::Mode::UNDECIDED) {
        if (stream.avail_in >= 2 && isPlainHeader(stream.next_in)) {
            inflater->mode = Inflater::Mode::ISAL;
            isal_inflate_init(&inflater->isal);
            inflater->isal.crc_flag = ISAL_ZLIB;
        } else {
            inflater->mode = Inflater::Mode::ZLIB;
            inflateInit_(&stream, ZLIB_VERSION, static_cast<int>(sizeof(z_stream)));
        }
    }
    if (inflater->mode == Inflater::Mode::ZLIB) {
        return inflate(&stream, flush);
    }
    return isalStep(*inflater, stream, flush);
}

void inflaterEnd(z_stream& stream, Inflater*& inflater) {
    if (inflater != nullptr && inflater->mode == Inflater::Mode::ZLIB) {
        inflateEnd(&stream);
    }
    delete inflater;
    inflater = nullptr;
}
