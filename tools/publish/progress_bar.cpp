/*
 * Paints progress from a thread of its own, while workers only bump two atomic counters. start and
 * finish bracket a phase and are not guarded against each other, so one thread should call both.
 */
#include "publish/progress_bar.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

void ProgressBar::start(const std::string& label, std::uint64_t totalUnits,
                        std::size_t totalFiles) {
    // Joins the previous painter first, so the plain fields below can be set without the lock.
    finish();
    if (!enabled_) {
        return;
    }
    label_ = label;
    total_ = totalUnits;
    done_.store(0);
    files_ = totalFiles;
    filesDone_.store(0);
    stopping_ = false;
    painter_ = std::thread([this] {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            draw();
            wake_.wait_for(lock, std::chrono::milliseconds(100));
        }
    });
}

void ProgressBar::finish() {
    if (!painter_.joinable()) {
        return;
    }
    {
        // Set under the mutex, so the painter cannot miss the wake-up between testing stopping_
        // and waiting.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    painter_.join();
    // With the painter gone, this shows the final counts.
    draw();
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

void ProgressBar::draw() {
    constexpr int WIDTH = 30;
    std::uint64_t done = std::min(done_.load(std::memory_order_relaxed), total_);
    // 50 of 200 units give 25 percent and 25 * 30 / 100 = 7 marks; a phase without units shows as
    // full.
    int percent = total_ == 0 ? 100 : static_cast<int>(done * 100 / total_);
    int filled = percent * WIDTH / 100;
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.append(static_cast<std::size_t>(WIDTH - filled), '.');
    std::fprintf(stderr, "\r%-12s [%s] %3d%%  %zu of %zu files ", label_.c_str(), bar.c_str(),
                 percent, filesDone_.load(std::memory_order_relaxed), files_);
    std::fflush(stderr);
}
