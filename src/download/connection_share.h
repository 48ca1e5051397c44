// The run-wide libcurl share: one connection cache and one DNS cache for the byte-range fetches.
#pragma once

#include <curl/curl.h>

// Attaches handle to the share, which is made on the first call and never
// freed: the process may end while a transfer still uses it. Connections a
// server keeps open are then reused by the next transfer, from any thread.
// Without a share (out of memory) the handle keeps its own caches, as before.
void shareConnections(CURL* handle);
