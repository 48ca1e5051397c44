// Which piece of an indexed stream each inflating thread takes next, and whether with the window
// before it: the order of the side-by-side inflate (src/update/piece_inflate.cpp).
//
// Pieces are claimed in order. A piece whose window (the up to 32 KiB of file
// before it) is written whole is inflated with it; any other is first tried
// without one, which succeeds where the piece reaches back no further than its
// own start (a piece at a segment start). A try that reaches further leaves the
// piece waiting, and whoever completes the last piece of its window takes it
// next: a stream whose every piece needs its window is then one chain through
// all pieces (about one thread's work, the others' tries failing early), a
// stream of segments one chain per segment side by side.
//
// Everything here happens under one mutex: a step per piece, small against
// inflating the piece.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "formats/piece_index.h"

// A piece to inflate, and whether with its window (false: try without one).
struct PieceJob {
    std::size_t piece = 0;
    bool withWindow = false;
};

// How a job ended.
enum class JobEnd {
    INFLATED,      // to its length and CRC-32, written
    NEEDS_WINDOW,  // a try without the window reached before the piece
    FAILED,        // anything else: everything stops
};

class PieceSchedule {
  public:
    // stop, when given, is looked at on each claim and finish.
    PieceSchedule(const PieceIndex& index, const std::atomic<bool>* stop);

    // The next piece in order for a thread that has none; false when none is
    // left to claim (or everything stops).
    bool claim(PieceJob& job);

    // Tells how the job ended; true with the job the same thread takes on at
    // once (the piece itself again with its window, or the next one in a
    // chain), false when it has none. reason: why, for FAILED (the first
    // failure's is kept).
    bool finish(const PieceJob& job, JobEnd end, const std::string& reason, PieceJob& next);

    // Whether every piece is inflated; the first failure's reason otherwise.
    bool allInflated(std::string& reason) const;

    // True once a job failed or stop was set: a job under way may end early.
    bool stopping() const;

  private:
    enum class State : unsigned char { UNCLAIMED, TRYING, WAITING, INFLATING, DONE };

    bool windowWritten(std::size_t piece) const;            // under mutex_
    bool takeWithWindow(std::size_t piece, PieceJob& job);  // under mutex_

    const std::atomic<bool>* stop_;
    std::vector<State> states_;
    std::vector<std::size_t> windowFirst_;  // the first piece a piece's window reaches into
    std::size_t nextClaim_ = 0;
    std::size_t doneCount_ = 0;
    std::atomic<bool> failed_{false};
    std::string failure_;
    mutable std::mutex mutex_;
};
