// The transfer engine on libcurl's multi interface: one thread runs every transfer in flight.
//
// Over https with HTTP/2 the transfers share one connection as streams
// (CURLPIPE_MULTIPLEX, ALPN); over HTTP/1.1 curl keeps up to
// MAX_CONNECTIONS_PER_HOST connections alive and the rest of the transfers in
// flight wait for one of them. The thread never ends: a thread that made
// transfers frees OpenSSL's per-thread state when it ends, and an exit of the
// process at that moment frees it too (a double free AddressSanitizer caught
// when transfers ran on a thread that ended). It waits in curl_multi_poll,
// which curl_multi_wakeup ends for new work or a stop.
#include <curl/curl.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "base/thread_start.h"
#include "download/curl_transfer.h"
#include "download/server_stall.h"
#include "download/transfer_engine.h"

namespace {

// Longest wait in the poll: a wake-up ends it earlier.
constexpr int POLL_MS = 1000;

std::atomic<unsigned long long> connectionsOpened{0};
std::atomic<unsigned long long> http2Transfers{0};

// A peer that closes the connection must not end the updater with SIGPIPE.
// Blocked on the engine's thread, the signal a write to such a socket raises
// stays pending there and the write fails with EPIPE.
void blockBrokenPipeSignal() {
    sigset_t brokenPipe;
    sigemptyset(&brokenPipe);
    sigaddset(&brokenPipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &brokenPipe, nullptr);
}

class CurlEngine {
  public:
    // Null when curl or the thread cannot start (tried again at the next call).
    static CurlEngine* instance();
    // One wake-up pending is enough: the engine takes everything queued once
    // woken, and a wake per transfer queued cost the run a system call each.
    void wake() {
        if (!wakePending_.exchange(true)) {
            curl_multi_wakeup(multi_);
        }
    }

  private:
    explicit CurlEngine(CURLM* multi) : multi_(multi) {}
    static void serve(void* self);
    void startQueued();
    void start(const std::shared_ptr<Transfer>& transfer);
    void settleStopsAndStalls();
    bool collectEnded();
    void finish(std::size_t index);

    CURLM* multi_;
    std::vector<std::unique_ptr<CurlTransfer>> running_;  // the engine's thread only
    std::vector<CURL*> idleHandles_;                      // reset and reused: curl's state is kept
    std::atomic<bool> wakePending_{false};
};

CurlEngine* CurlEngine::instance() {
    static std::mutex starting;
    static CurlEngine* engine = nullptr;  // never destroyed: its thread lives for the process
    const std::lock_guard<std::mutex> held(starting);
    if (engine != nullptr) {
        return engine;
    }
    static const bool curlReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    CURLM* multi = curlReady ? curl_multi_init() : nullptr;
    if (multi == nullptr) {
        return nullptr;
    }
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS,
                      static_cast<long>(MAX_CONNECTIONS_PER_HOST));
    auto* made = new CurlEngine(multi);
    if (!startDetachedThread(serve, made)) {
        delete made;
        curl_multi_cleanup(multi);
        return nullptr;
    }
    engine = made;
    return engine;
}

void CurlEngine::serve(void* self) {
    auto& engine = *static_cast<CurlEngine*>(self);
    blockBrokenPipeSignal();
    for (;;) {
        // Cleared before the queue is looked at: a wake after this point is sent.
        engine.wakePending_.store(false);
        engine.startQueued();
        engine.settleStopsAndStalls();
        int active = 0;
        curl_multi_perform(engine.multi_, &active);
        if (engine.collectEnded()) {
            continue;  // a stall, or a freed bound, may decide what comes next
        }
        curl_multi_poll(engine.multi_, nullptr, 0, POLL_MS, nullptr);
    }
}

void CurlEngine::startQueued() {
    while (std::shared_ptr<Transfer> transfer = takeStartableTransfer()) {
        start(transfer);
    }
}

void CurlEngine::start(const std::shared_ptr<Transfer>& transfer) {
    if (transfer->stopRequested.load(std::memory_order_relaxed)) {
        endTransfer(*transfer);  // ended as stopped already: nothing was touched
        return;
    }
    if (serverStalled()) {
        skipTransfer(*transfer);
        endTransfer(*transfer);
        return;
    }
    CURL* handle = nullptr;
    if (!idleHandles_.empty()) {
        handle = idleHandles_.back();
        idleHandles_.pop_back();
        curl_easy_reset(handle);
    } else {
        handle = curl_easy_init();
    }
    if (handle == nullptr) {
        transfer->result = TransferOutcome{};
        transfer->result.failure = "no transfer handle";
        endTransfer(*transfer);
        return;
    }
    auto state = std::make_unique<CurlTransfer>();
    state->transfer = transfer;
    state->handle = handle;
    if (!beginCurlTransfer(*state) || curl_multi_add_handle(multi_, handle) != CURLM_OK) {
        closeBody(state->sink);
        idleHandles_.push_back(handle);
        endTransfer(*transfer);
        return;
    }
    curl_easy_setopt(handle, CURLOPT_PRIVATE, state.get());
    running_.push_back(std::move(state));
}

// A transfer stopped or dropped goes at once; after a stall, so does every
// one still waiting for its answer: the run asks that server nothing more.
void CurlEngine::settleStopsAndStalls() {
    const bool stalled = serverStalled();
    for (std::size_t index = running_.size(); index-- > 0;) {
        CurlTransfer& state = *running_[index];
        const bool stop = state.transfer->stopRequested.load(std::memory_order_relaxed);
        if (!stop && !(stalled && !curlTransferAnswered(state))) {
            continue;
        }
        curl_multi_remove_handle(multi_, state.handle);
        if (stop) {
            stopCurlTransfer(state);
        } else {
            skipStartedCurlTransfer(state);
        }
        finish(index);
    }
}

bool CurlEngine::collectEnded() {
    bool ended = false;
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
        if (message->msg != CURLMSG_DONE) {
            continue;
        }
        CURL* handle = message->easy_handle;
        const CURLcode result = message->data.result;
        long connections = 0;
        long version = 0;
        curl_easy_getinfo(handle, CURLINFO_NUM_CONNECTS, &connections);
        curl_easy_getinfo(handle, CURLINFO_HTTP_VERSION, &version);
        connectionsOpened.fetch_add(static_cast<unsigned long long>(connections),
                                    std::memory_order_relaxed);
        if (version == CURL_HTTP_VERSION_2_0) {
            http2Transfers.fetch_add(1, std::memory_order_relaxed);
        }
        curl_multi_remove_handle(multi_, handle);
        for (std::size_t index = 0; index < running_.size(); ++index) {
            if (running_[index]->handle == handle) {
                endCurlTransfer(*running_[index], result);
                finish(index);
                break;
            }
        }
        ended = true;
    }
    return ended;
}

// The handle goes back to the idle ones, and the transfer to its waiter.
void CurlEngine::finish(std::size_t index) {
    std::unique_ptr<CurlTransfer> state = std::move(running_[index]);
    running_.erase(running_.begin() + static_cast<std::ptrdiff_t>(index));
    idleHandles_.push_back(state->handle);
    endTransfer(*state->transfer);
}

}  // namespace

EngineCounts engineCounts() {
    EngineCounts counts;
    counts.connectionsOpened = connectionsOpened.load(std::memory_order_relaxed);
    counts.http2Transfers = http2Transfers.load(std::memory_order_relaxed);
    return counts;
}

bool wakeTransferEngine() {
    CurlEngine* engine = CurlEngine::instance();
    if (engine == nullptr) {
        return false;
    }
    engine->wake();
    return true;
}
