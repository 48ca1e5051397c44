// The order of the side-by-side inflate, step by step as two or more threads would take it: who
// inflates which piece, with its window or trying without, in the interleavings that matter.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "update/piece_schedule.h"

namespace {

// Only the sizes and the place of each piece in the file are set; every piece is full, the last
// one too. piecesOf(4, 64 KiB) gives offsets 0, 65536, 131072 and 196608 and a file size of
// 262144.
PieceIndex piecesOf(std::size_t count, std::uint64_t pieceBytes) {
    PieceIndex index;
    index.pieceBytes = pieceBytes;
    for (std::size_t i = 0; i < count; ++i) {
        PieceRecord piece;
        piece.fileOffset = i * pieceBytes;
        piece.fileLength = pieceBytes;
        index.pieces.push_back(piece);
    }
    index.fileSize = count * pieceBytes;
    return index;
}

::testing::AssertionResult isJob(bool got, const PieceJob& job, std::size_t piece,
                                 bool withWindow) {
    // job is a reference, so a test can pass claim(a) and a in one call: whichever argument is
    // evaluated first, the body reads what the claim wrote. Without a job its fields mean nothing
    // and are not compared.
    if (!got) {
        return ::testing::AssertionFailure() << "no job, expected piece " << piece;
    }
    if (job.piece != piece || job.withWindow != withWindow) {
        return ::testing::AssertionFailure()
               << "piece " << job.piece << (job.withWindow ? " with" : " without")
               << " its window, expected " << piece << (withWindow ? " with" : " without");
    }
    return ::testing::AssertionSuccess();
}

// Twice deflate's 32 KiB window, so the window of a piece lies wholly in the piece just before it
// and one predecessor is enough to wait for.
constexpr std::uint64_t PIECE = 64 << 10;
const std::string NO_REASON;

TEST(PieceScheduleTest, OneThreadChainsThroughEveryPieceWithItsWindowAndNeverTries) {
    const PieceIndex index = piecesOf(4, PIECE);
    PieceSchedule schedule(index, nullptr);
    PieceJob job;
    // Nothing comes before piece 0, so its window is complete from the start and its first claim
    // is already one with the window.
    ASSERT_TRUE(isJob(schedule.claim(job), job, 0, true));
    for (std::size_t piece = 1; piece < 4; ++piece) {
        PieceJob next;
        ASSERT_TRUE(
            isJob(schedule.finish(job, JobEnd::INFLATED, NO_REASON, next), next, piece, true));
        job = next;
    }
    PieceJob next;
    // No next job can mean the end, a wait or a stop; only allInflated tells that every piece is
    // done.
    EXPECT_FALSE(schedule.finish(job, JobEnd::INFLATED, NO_REASON, next));
    EXPECT_FALSE(schedule.claim(job));
    std::string reason;
    EXPECT_TRUE(schedule.allInflated(reason)) << reason;
}

TEST(PieceScheduleTest, APieceThatNeedsItsWindowWaitsAndItsPredecessorsFinisherTakesIt) {
    const PieceIndex index = piecesOf(4, PIECE);
    PieceSchedule schedule(index, nullptr);
    // a and b are the jobs two threads would hold. All calls run on one thread, so the order
    // written here is the interleaving under test.
    PieceJob a, b, next;
    ASSERT_TRUE(isJob(schedule.claim(a), a, 0, true));
    ASSERT_TRUE(isJob(schedule.claim(b), b, 1, false));
    EXPECT_FALSE(schedule.finish(b, JobEnd::NEEDS_WINDOW, NO_REASON, next));  // waits
    // The claim goes on to 2: a waiting piece is not offered again, as its window is still
    // missing.
    ASSERT_TRUE(isJob(schedule.claim(b), b, 2, false));
    EXPECT_FALSE(schedule.finish(b, JobEnd::NEEDS_WINDOW, NO_REASON, next));
    // Piece 0 done: its thread goes on with 1 and then 2, each with the window.
    ASSERT_TRUE(isJob(schedule.finish(a, JobEnd::INFLATED, NO_REASON, next), next, 1, true));
    a = next;
    ASSERT_TRUE(isJob(schedule.finish(a, JobEnd::INFLATED, NO_REASON, next), next, 2, true));
    a = next;
    // Piece 3 is unclaimed: the chain takes it rather than have it tried.
    ASSERT_TRUE(isJob(schedule.finish(a, JobEnd::INFLATED, NO_REASON, next), next, 3, true));
    a = next;
    // Piece 3 is still being inflated here: claims end once every piece is taken, not once every
    // piece is done.
    EXPECT_FALSE(schedule.claim(b));
    EXPECT_FALSE(schedule.finish(a, JobEnd::INFLATED, NO_REASON, next));
    std::string reason;
    EXPECT_TRUE(schedule.allInflated(reason)) << reason;
}

TEST(PieceScheduleTest, ATryThatFailsAfterItsWindowWasWrittenIsRetriedByItsOwnThread) {
    const PieceIndex index = piecesOf(3, PIECE);
    PieceSchedule schedule(index, nullptr);
    PieceJob a, b, next;
    ASSERT_TRUE(isJob(schedule.claim(a), a, 0, true));
    ASSERT_TRUE(isJob(schedule.claim(b), b, 1, false));
    // Piece 0 ends while 1 is being tried: nothing for a to continue with.
    EXPECT_FALSE(schedule.finish(a, JobEnd::INFLATED, NO_REASON, next));
    // The window was completed while the try ran, so the same call hands piece 1 back. Were it
    // left waiting, no later end of piece 0 would come to release it.
    ASSERT_TRUE(isJob(schedule.finish(b, JobEnd::NEEDS_WINDOW, NO_REASON, next), next, 1, true));
    b = next;
    ASSERT_TRUE(isJob(schedule.claim(a), a, 2, false));
    EXPECT_FALSE(schedule.finish(b, JobEnd::INFLATED, NO_REASON, next));  // 2 is under way
    EXPECT_FALSE(schedule.finish(a, JobEnd::INFLATED, NO_REASON, next));  // 2 began a segment
    std::string reason;
    EXPECT_TRUE(schedule.allInflated(reason)) << reason;
}

TEST(PieceScheduleTest, PiecesFinishingOutOfOrderEachStartTheirOwnChain) {
    const PieceIndex index = piecesOf(6, PIECE);
    PieceSchedule schedule(index, nullptr);
    PieceJob a, b, next;
    ASSERT_TRUE(isJob(schedule.claim(a), a, 0, true));
    ASSERT_TRUE(isJob(schedule.claim(b), b, 1, false));
    // Piece 1 starts a segment and ends first: b goes on with 2 and 3.
    ASSERT_TRUE(isJob(schedule.finish(b, JobEnd::INFLATED, NO_REASON, next), next, 2, true));
    b = next;
    EXPECT_FALSE(schedule.finish(a, JobEnd::INFLATED, NO_REASON, next));  // 1 done, 2 under way
    ASSERT_TRUE(isJob(schedule.claim(a), a, 3, false));
    ASSERT_TRUE(isJob(schedule.finish(a, JobEnd::INFLATED, NO_REASON, next), next, 4, true));
    a = next;
    // 2 ends after 3: the first piece after it not done is 4, under way.
    EXPECT_FALSE(schedule.finish(b, JobEnd::INFLATED, NO_REASON, next));
    ASSERT_TRUE(isJob(schedule.claim(b), b, 5, false));
    // Piece 4 is still in a's hands, so 5 waits and goes to whoever finishes 4.
    EXPECT_FALSE(schedule.finish(b, JobEnd::NEEDS_WINDOW, NO_REASON, next));
    ASSERT_TRUE(isJob(schedule.finish(a, JobEnd::INFLATED, NO_REASON, next), next, 5, true));
    a = next;
    EXPECT_FALSE(schedule.finish(a, JobEnd::INFLATED, NO_REASON, next));
    std::string reason;
    EXPECT_TRUE(schedule.allInflated(reason)) << reason;
}

TEST(PieceScheduleTest, AWindowOverSeveralSmallPiecesWaitsForAllOfThem) {
    // 4 KiB pieces: the window of piece 9 is pieces 1 to 8.
    const PieceIndex index = piecesOf(10, 4 << 10);
    // Piece 9 starts at 36 KiB and its window reaches back 32 KiB, to 4 KiB, where piece 1 starts.
    // Piece 0 is outside it.
    PieceSchedule schedule(index, nullptr);
    PieceJob jobs[10], next;
    for (std::size_t i = 0; i < 10; ++i) {
        ASSERT_TRUE(isJob(schedule.claim(jobs[i]), jobs[i], i, i == 0));
    }
    // 8 and 2..7 start segments (tried and done); 9 and 1 need their windows.
    for (std::size_t i : {8, 9, 1}) {
        const JobEnd end = i == 8 ? JobEnd::INFLATED : JobEnd::NEEDS_WINDOW;
        EXPECT_FALSE(schedule.finish(jobs[i], end, NO_REASON, next)) << i;
    }
    for (std::size_t i = 2; i < 8; ++i) {
        EXPECT_FALSE(schedule.finish(jobs[i], JobEnd::INFLATED, NO_REASON, next)) << i;
    }
    // 0 ends: 1 has its window; once 1 ends, 9 has all of its own.
    ASSERT_TRUE(isJob(schedule.finish(jobs[0], JobEnd::INFLATED, NO_REASON, next), next, 1, true));
    // next is both the job reported and the place for the following one, so finish must cope with
    // the two being one object. From 1 the chain passes over 2 to 8, which are done, to 9.
    ASSERT_TRUE(isJob(schedule.finish(next, JobEnd::INFLATED, NO_REASON, next), next, 9, true));
    EXPECT_FALSE(schedule.finish(next, JobEnd::INFLATED, NO_REASON, next));
    std::string reason;
    EXPECT_TRUE(schedule.allInflated(reason)) << reason;
}

TEST(PieceScheduleTest, AFailureStopsEveryClaimAndChainAndIsTheReason) {
    const PieceIndex index = piecesOf(4, PIECE);
    PieceSchedule schedule(index, nullptr);
    PieceJob a, b, next;
    ASSERT_TRUE(isJob(schedule.claim(a), a, 0, true));
    ASSERT_TRUE(isJob(schedule.claim(b), b, 1, false));
    EXPECT_FALSE(
        schedule.finish(b, JobEnd::FAILED, "piece 1 of the stream does not inflate", next));
    EXPECT_TRUE(schedule.stopping());
    // Piece 0 ends well, but after the failure: its thread gets no further piece, and the reason
    // given for piece 1 stays.
    EXPECT_FALSE(schedule.finish(a, JobEnd::INFLATED, NO_REASON, next));
    EXPECT_FALSE(schedule.claim(a));
    std::string reason;
    EXPECT_FALSE(schedule.allInflated(reason));
    EXPECT_EQ(reason, "piece 1 of the stream does not inflate");
}

TEST(PieceScheduleTest, AWindowThatDoesNotHelpIsAFailure) {
    const PieceIndex index = piecesOf(2, PIECE);
    PieceSchedule schedule(index, nullptr);
    PieceJob job, next;
    ASSERT_TRUE(isJob(schedule.claim(job), job, 0, true));
    // Piece 0 already had its window, so there is nothing more to give it. Handing it out again
    // would repeat without end; the schedule fails and words the reason itself, with the piece
    // number.
    EXPECT_FALSE(schedule.finish(job, JobEnd::NEEDS_WINDOW, NO_REASON, next));
    std::string reason;
    EXPECT_FALSE(schedule.allInflated(reason));
    EXPECT_EQ(reason, "piece 0 of the stream does not inflate");
}

TEST(PieceScheduleTest, AStopEndsTheClaims) {
    const PieceIndex index = piecesOf(3, PIECE);
    // Declared before the schedule, which is given its address, so that the flag outlives it. The
    // other tests pass a null pointer and run without a flag.
    std::atomic<bool> stop{false};
    PieceSchedule schedule(index, &stop);
    PieceJob job;
    ASSERT_TRUE(isJob(schedule.claim(job), job, 0, true));
    stop = true;
    PieceJob next;
    // Piece 1 now has its window and would be next, but the flag set while piece 0 was in hand
    // ends the chain as well as the claims.
    EXPECT_FALSE(schedule.finish(job, JobEnd::INFLATED, NO_REASON, next));
    EXPECT_FALSE(schedule.claim(job));
    std::string reason;
    EXPECT_FALSE(schedule.allInflated(reason));
    EXPECT_EQ(reason, "stopped");
}

}  // namespace
