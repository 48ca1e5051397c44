// A raw deflate inflater for one piece of a stream at a time, primed with the window before it:
// ISA-L's where the build has it, else zlib's (one file each, picked by CMake).
#pragma once

#include <cstddef>
#include <memory>

// What one step found.
enum class RawStatus {
    PROGRESS,      // input taken or output made (or neither: nothing to do without more of both)
    FINAL_BLOCK,   // the last block of the deflate stream is inflated and handed out
    TOO_FAR_BACK,  // a distance reaches before the window and the piece's own output
    BAD_DATA,      // anything else wrong in the deflate bytes
};

struct RawInflaterState;

// One inflater, reused piece after piece by one thread (several inflaters are
// independent). Allocates its state once, up front.
class RawInflater {
  public:
    RawInflater();
    ~RawInflater();
    RawInflater(const RawInflater&) = delete;
    RawInflater& operator=(const RawInflater&) = delete;

    // False when the state could not be allocated: nothing else may be called then.
    bool usable() const { return state_ != nullptr; }

    // Starts a new piece whose output follows the windowBytes bytes at window
    // (at most 32 KiB are used; 0: nothing before it). The window is copied.
    // False when the backend refuses it.
    bool begin(const unsigned char* window, std::size_t windowBytes);

    // Inflates from in (inBytes) into out (outBytes); sets inUsed and outMade.
    // zlib answers TOO_FAR_BACK for any bad data of a piece begun without a
    // window (it does not tell the two apart), BAD_DATA with one; ISA-L tells
    // them apart always. After TOO_FAR_BACK or BAD_DATA only begin may follow.
    RawStatus step(const unsigned char* in, std::size_t inBytes, unsigned char* out,
                   std::size_t outBytes, std::size_t& inUsed, std::size_t& outMade);

    // True when the inflater stands right after a block's end with no bits of
    // its input held back: where a sync flush leaves a piece that is not the last.
    bool atBlockBoundary() const;

    // After FINAL_BLOCK: how many of the bytes step counted as used lie past
    // the deflate stream's end (ISA-L reads up to 8 bytes ahead; zlib none).
    std::size_t bytesPastTheEnd() const;

  private:
    std::unique_ptr<RawInflaterState> state_;
};
