// The development server's connection threads: one per open connection, so slow clients cannot
// starve the others.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// A task queue for httplib::Server that starts another thread whenever every
// thread is busy, up to maxThreads; past that, connections wait in line. The
// library's own pool has a fixed handful of threads, each held for as long as
// a client takes to send its request head, so a few hundred clients that send
// one byte a second would leave nobody to answer anyone else. Threads stay
// until shutdown(), which runs what is queued and joins them all.
class ConnectionThreads : public httplib::TaskQueue {
  public:
    explicit ConnectionThreads(std::size_t maxThreads);
    ~ConnectionThreads() override;

    void enqueue(std::function<void()> task) override;
    void shutdown() override;

  private:
    void work();

    const std::size_t maxThreads_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};
