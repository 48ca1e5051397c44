/*
 * Keeps two lock-free flags for the whole process, one for the stall and one for its notice;
 * clearing resets both.
 */
#include "download/server_stall.h"

#include <atomic>

#include "base/build_settings.h"

namespace {

std::atomic<bool> stalled{false};
std::atomic<bool> noticed{false};

}  // namespace

void clearServerStall() {
    stalled.store(false, std::memory_order_relaxed);
    noticed.store(false, std::memory_order_relaxed);
}

void markServerStalled() {
    stalled.store(true, std::memory_order_relaxed);
}

bool serverStalled() {
    return stalled.load(std::memory_order_relaxed);
}

bool takeServerStallNotice() {
    // The stall is tested first, so asking early does not use up the notice; exchange lets just
    // one of several threads win.
    return serverStalled() && !noticed.exchange(true, std::memory_order_relaxed);
}

std::string serverStallMessage() {
    return "The update server stopped answering (slower than 1 KiB/s for " +
           std::to_string(buildSettings().stallSeconds) +
           " s): the rest of this update is left for the next start";
}
