/*
 * Hands pieces to inflating threads: a thread gets its first job from claim, reports it through
 * finish, and goes on with whatever finish hands back until that returns false, when it claims
 * again. The constructor works out once where each window begins, and states_ tracks how far each
 * piece has come, so both calls can judge under mutex_ whether a window is complete. allInflated
 * then gives the verdict.
 */
#include "update/piece_schedule.h"

namespace {
// The farthest back a deflate match can reach.
constexpr std::uint64_t WINDOW_BYTES = 32 << 10;
}  // namespace

PieceSchedule::PieceSchedule(const PieceIndex& index, const std::atomic<bool>* stop)
    : stop_(stop), states_(index.pieces.size(), State::UNCLAIMED) {
    windowFirst_.resize(index.pieces.size());
    std::size_t first = 0;
    for (std::size_t i = 0; i < index.pieces.size(); ++i) {
        const std::uint64_t start = index.pieces[i].fileOffset;
        const std::uint64_t windowStart = start > WINDOW_BYTES ? start - WINDOW_BYTES : 0;
        // first never moves back, so one pass serves all pieces, provided offsets ascend. For a
        // piece starting at 40960 the window starts at 8192: a piece ending exactly there is
        // skipped, one ending at 8193 is kept.
        while (first < i &&
               index.pieces[first].fileOffset + index.pieces[first].fileLength <= windowStart) {
            ++first;
        }
        windowFirst_[i] = first;
    }
}

// Piece 0 has an empty range here, so it counts as ready at once.
bool PieceSchedule::windowWritten(std::size_t piece) const {
    for (std::size_t i = windowFirst_[piece]; i < piece; ++i) {
        if (states_[i] != State::DONE) {
            return false;
        }
    }
    return true;
}

bool PieceSchedule::takeWithWindow(std::size_t piece, PieceJob& job) {
    states_[piece] = State::INFLATING;
    job.piece = piece;
    job.withWindow = true;
    return true;
}

bool PieceSchedule::stopping() const {
    return failed_.load(std::memory_order_relaxed) ||
           (stop_ != nullptr && stop_->load(std::memory_order_relaxed));
}

bool PieceSchedule::claim(PieceJob& job) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping() || nextClaim_ >= states_.size()) {
        return false;
    }
    const std::size_t piece = nextClaim_++;
    if (windowWritten(piece)) {
        return takeWithWindow(piece, job);
    }
    states_[piece] = State::TRYING;
    job.piece = piece;
    job.withWindow = false;
    return true;
}

bool PieceSchedule::finish(const PieceJob& job, JobEnd end, const std::string& reason,
                           PieceJob& next) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A piece that had its window and still reaches further back cannot be helped by waiting, so
    // it counts as broken.
    if (end == JobEnd::FAILED || (end == JobEnd::NEEDS_WINDOW && job.withWindow)) {
        if (!failed_.exchange(true)) {
            failure_ = end == JobEnd::FAILED ? reason
                                             : "piece " + std::to_string(job.piece) +
                                                   " of the stream does not inflate";
        }
        return false;
    }
    // A piece reported after a stop is not counted as done, even if it inflated.
    if (stopping()) {
        return false;
    }
    if (end == JobEnd::NEEDS_WINDOW) {
        // Its window may have been completed while it was tried: its completer
        // saw it under way and left it.
        if (windowWritten(job.piece)) {
            return takeWithWindow(job.piece, next);
        }
        states_[job.piece] = State::WAITING;
        return false;
    }
    states_[job.piece] = State::DONE;
    ++doneCount_;
    // The first piece after this one not yet done is the only one whose
    // window this may have completed: any later one still needs it.
    std::size_t after = job.piece + 1;
    while (after < states_.size() && states_[after] == State::DONE) {
        ++after;
    }
    if (after >= states_.size() || !windowWritten(after)) {
        return false;
    }
    if (states_[after] == State::WAITING) {
        return takeWithWindow(after, next);
    }
    // Advancing nextClaim_ here keeps claim from handing the same piece to a second thread.
    if (states_[after] == State::UNCLAIMED && after == nextClaim_) {
        ++nextClaim_;
        return takeWithWindow(after, next);
    }
    return false;  // tried without its window right now: its trier sees the window on a failure
}

bool PieceSchedule::allInflated(std::string& reason) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failed_) {
        reason = failure_;
        return false;
    }
    if (doneCount_ != states_.size()) {
        reason = stop_ != nullptr && stop_->load() ? "stopped" : "pieces left uninflated";
        return false;
    }
    return true;
}
