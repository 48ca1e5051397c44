#include "log/daily_log.h"

#include <atomic>
#include <cstdio>

#include "base/scratch_file.h"
#include "log/local_time.h"
#include "log/log_safe_name.h"

namespace {

std::atomic<LogClock> logClock{nullptr};

// Fixed English names: a GUI toolkit may switch the C locale, and "%b" would follow it.
constexpr const char* MONTH_NAMES[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

const char* monthName(const std::tm& local) {
    return (local.tm_mon >= 0 && local.tm_mon < 12) ? MONTH_NAMES[local.tm_mon] : "???";
}

}  // namespace

std::string plantedRemovedText(Planted planted, std::string_view name) {
    return std::string("Removed a planted ") + plantedText(planted) + ": " + shortLogName(name);
}

bool removePlantedAndLog(const std::string& path) {
    const Planted removed = removePlanted(path.c_str());
    if (removed == Planted::NOTHING) {
        return false;
    }
    logMessage(plantedRemovedText(removed, path));
    return true;
}

void setLogClock(LogClock clock) {
    logClock.store(clock);
}

void logMessage(const std::string& message) {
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
    // A link at the day's name would have every entry appended wherever it
    // leads: it is removed, a new log begins, and its first entry says why.
    Planted removed = Planted::NOTHING;
    std::FILE* file = openScratchFile(fileName.c_str(), ScratchMode::LOG, &removed);
    if (file == nullptr) {
        return;
    }
    // Text mode: Linux writes CR LF as handed over, Windows turns the LF into
    // CR LF as well (CR CR LF on disk), which the studios' log readers expect.
    std::string entry;
    if (removed != Planted::NOTHING) {
        entry += "\r\n";
        entry += timestamp;
        entry += " - " + plantedRemovedText(removed, fileName);
    }
    entry += "\r\n";
    entry += timestamp;
    entry += " - ";
    entry += message;
    std::fwrite(entry.data(), entry.size(), 1, file);
    std::fclose(file);
}
