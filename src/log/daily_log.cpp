#include "log/daily_log.h"

#include <atomic>
#include <cstdio>

#include "log/local_time.h"

namespace {

std::atomic<LogClock> logClock{nullptr};

// Fixed English names: a GUI toolkit may switch the C locale, and "%b" would follow it.
constexpr const char* MONTH_NAMES[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

const char* monthName(const std::tm& local) {
    return (local.tm_mon >= 0 && local.tm_mon < 12) ? MONTH_NAMES[local.tm_mon] : "???";
}

}  // namespace

void setLogClock(LogClock clock) {
    logClock.store(clock);
}

void logMessage(std::string message) {
    LogClock clock = logClock.load();
    std::time_t now = clock != nullptr ? clock() : std::time(nullptr);
    std::tm local{};
    if (!toLocalTime(now, local)) {
        return;
    }

    // 30 bytes each, as much as the longest date and timestamp ever need.
    char timestamp[30];
    char date[30];
    std::snprintf(timestamp, sizeof timestamp, "%04d-%s-%02d.%02d.%02d.%02d", local.tm_year + 1900,
                  monthName(local), local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    std::snprintf(date, sizeof date, "%04d-%s-%02d", local.tm_year + 1900, monthName(local),
                  local.tm_mday);

    std::string fileName = std::string(date) + ".log";
    std::FILE* file = std::fopen(fileName.c_str(), "a");
    if (file == nullptr) {
        return;
    }
    // Text mode: Linux writes CR LF as handed over, Windows turns the LF into
    // CR LF as well (CR CR LF on disk), which the studios' log readers expect.
    std::string entry = "\r\n";
    entry += timestamp;
    entry += " - ";
    entry += message;
    std::fwrite(entry.data(), entry.size(), 1, file);
    std::fclose(file);
}
