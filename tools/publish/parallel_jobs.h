// Runs one job per index on a fixed set of worker threads, in the order given (largest files
// first).
#pragma once

#include <cstddef>
#include <functional>

// Calls job(i) for every i in [0, count) on up to `threads` threads (at least
// one), each index exactly once, taking indices in increasing order. The job
// must not throw. Returns when all jobs have returned.
void runParallelJobs(std::size_t count, unsigned threads,
                     const std::function<void(std::size_t)>& job);
