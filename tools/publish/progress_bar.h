// A progress bar on stderr for long publishes, redrawn from its own thread while workers count
// bytes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

class ProgressBar {
  public:
    // Draws nothing unless enabled (the caller passes isatty(stderr) && !quiet).
    explicit ProgressBar(bool enabled) : enabled_(enabled) {}
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;
    ~ProgressBar() { finish(); }

    // Starts a phase ("Compressing") of totalUnits (bytes, weighted as the
    // caller likes) over totalFiles files; ends the previous one.
    void start(const std::string& label, std::uint64_t totalUnits, std::size_t totalFiles);
    // Thread-safe: adds bytes handled.
    void add(std::uint64_t units) { done_.fetch_add(units, std::memory_order_relaxed); }
    // Thread-safe: one more file of the phase is done.
    void fileDone() { filesDone_.fetch_add(1, std::memory_order_relaxed); }
    // Draws the final state of the phase and moves to a new line.
    void finish();

  private:
    void draw();
    bool enabled_;
    std::string label_;
    std::uint64_t total_ = 0;
    std::atomic<std::uint64_t> done_{0};
    std::size_t files_ = 0;
    std::atomic<std::size_t> filesDone_{0};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread painter_;
};
