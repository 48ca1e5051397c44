#include "download/connection_share.h"

#include <mutex>

namespace {

// One lock per kind of data curl may lock (it asks for more than the two it
// shares, such as the share itself). Like the share, never destroyed.
struct ConnectionShare {
    CURLSH* share = nullptr;
    std::mutex locks[CURL_LOCK_DATA_LAST];
};

void lockData(CURL* /*handle*/, curl_lock_data data, curl_lock_access /*access*/, void* user) {
    static_cast<ConnectionShare*>(user)->locks[data].lock();
}

void unlockData(CURL* /*handle*/, curl_lock_data data, void* user) {
    static_cast<ConnectionShare*>(user)->locks[data].unlock();
}

CURLSH* makeShare() {
    // The share is the first curl object; the global set-up must come before it.
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        return nullptr;
    }
    auto* state = new ConnectionShare;
    CURLSH* share = curl_share_init();
    if (share == nullptr) {
        delete state;
        return nullptr;
    }
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lockData);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlockData);
    curl_share_setopt(share, CURLSHOPT_USERDATA, state);
    if (curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK ||
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK) {
        curl_share_cleanup(share);
        delete state;
        return nullptr;
    }
    state->share = share;
    return share;
}

}  // namespace

void shareConnections(CURL* handle) {
    // Made once, by whichever worker comes first; the static init is thread-safe.
    static CURLSH* const share = makeShare();
    if (share != nullptr) {
        curl_easy_setopt(handle, CURLOPT_SHARE, share);
    }
}
