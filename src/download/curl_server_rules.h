// What every libcurl request to the update server is held to: the stall rule and the studio's CA.
#pragma once

#include <curl/curl.h>

#include <string>

// Slower than 1 KiB/s for buildSettings().stallSeconds, the request fails
// (CURLE_OPERATION_TIMEDOUT); over https the server's certificate is checked
// against buildSettings().caFile when the build names one.
void applyServerRules(CURL* handle, const std::string& url);

bool isHttpsUrl(const std::string& url);
