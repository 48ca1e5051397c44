// One transfer on a libcurl easy handle: its options, its body, its outcome; the multi engine
// (transfer_engine_curl.cpp) runs several at once.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

#include "download/body_sink.h"

struct CurlHeaderListRelease {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// What one transfer holds while the multi handle runs it.
struct CurlTransfer {
    std::shared_ptr<Transfer> transfer;
    CURL* handle = nullptr;  // the engine's, reset for this transfer
    BodySink sink;
    std::unique_ptr<curl_slist, CurlHeaderListRelease> headers;
    std::string range;
};

// Decides what the transfer continues, opens its file and sets the handle's
// options. False when it has ended already (the file could not be made): its
// result says why.
bool beginCurlTransfer(CurlTransfer& state);

// After the multi handle is done with it: the file closed, the result
// recorded, what stays of a resume settled; a stall marks the server stalled.
void endCurlTransfer(CurlTransfer& state, CURLcode result);

// The run no longer wants it (removed from the multi handle first).
void stopCurlTransfer(CurlTransfer& state);

// Whether any response has begun to arrive: a transfer still waiting for one
// after a stall elsewhere is ended as not asked (skipStartedCurlTransfer).
bool curlTransferAnswered(const CurlTransfer& state);
void skipStartedCurlTransfer(CurlTransfer& state);
