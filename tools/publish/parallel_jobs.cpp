/*
 * Hands out job indices from one shared atomic counter, so a thread that finishes early simply
 * takes the next index.
 */
#include "publish/parallel_jobs.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

void runParallelJobs(std::size_t count, unsigned threads,
                     const std::function<void(std::size_t)>& job) {
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
        for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
            job(i);
        }
    };
    // The calling thread is itself a worker, so 4 workers need 3 new threads; with count 0 none
    // start and worker returns at once.
    std::size_t workers = std::min<std::size_t>(std::max(1u, threads), count);
    std::vector<std::thread> pool;
    for (std::size_t t = 1; t < workers; ++t) {
        pool.emplace_back(worker);
    }
    worker();
    for (std::thread& thread : pool) {
        thread.join();
    }
}
