// Deadlines for the tests' waits, scaled by one factor for slow or loaded machines.
#pragma once

#include <chrono>

// RAVELKIN_TEST_TIME_SCALE: a positive number, 1 when unset. Anything else
// ends the test program with a message: a typo must not quietly leave a slow
// machine with the short waits.
double testTimeScale();

// baseMs times testTimeScale().
std::chrono::milliseconds scaledMs(unsigned baseMs);

// The end of a wait that begins now and lasts baseMs, scaled. Every wait of
// the tests for something that takes real time (a process, a file, a window,
// bytes on the wire) ends at one of these, never after a count of sleeps.
class Deadline {
  public:
    explicit Deadline(unsigned baseMs);

    bool passed() const { return std::chrono::steady_clock::now() >= end_; }
    // What is left, 0 once passed.
    int remainingMs() const;

  private:
    std::chrono::steady_clock::time_point end_;
};
