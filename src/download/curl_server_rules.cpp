#include "download/curl_server_rules.h"

#include "base/build_settings.h"

namespace {
constexpr long MIN_BYTES_PER_SECOND = 1024;
}  // namespace

bool isHttpsUrl(const std::string& url) {
    return url.rfind("https://", 0) == 0;
}

void applyServerRules(CURL* handle, const std::string& url) {
    // A server that stops sending, or sends a few bytes now and then, must not
    // hold the updater (and the game) for ever.
    const BuildSettings& settings = buildSettings();
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, MIN_BYTES_PER_SECOND);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, settings.stallSeconds);
    if (isHttpsUrl(url) && !settings.caFile.empty()) {
        curl_easy_setopt(handle, CURLOPT_CAINFO, settings.caFile.c_str());
    }
}
