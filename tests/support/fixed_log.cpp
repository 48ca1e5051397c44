/*
 * Supplies a constant noon clock and splits that day's log file back into its messages. The stamp
 * expected before each message matches that clock, so the two must change together.
 */
#include "support/fixed_log.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/temp_folder.h"

std::time_t fixedLogClock() {
    std::tm moment{};
    moment.tm_year = 2024 - 1900;
    moment.tm_mon = 2;
    moment.tm_mday = 5;
    moment.tm_hour = 12;
    // Lets mktime decide whether daylight saving applies, so the result is 12:00 local time in any
    // zone.
    moment.tm_isdst = -1;
    return std::mktime(&moment);
}

std::vector<std::string> fixedLogEntries() {
    std::vector<std::string> entries;
    auto content = readFile(FIXED_LOG_NAME);
    if (!content) {
        // A missing log gives an empty list and fails nothing here.
        return entries;
    }
#ifdef _WIN32
    const std::string separator = "\r\r\n";  // the log's text mode adds a CR before the LF
#else
    const std::string separator = "\r\n";
#endif
    const std::string stamp = "2024-Mar-05.12.00.00 - ";
    std::size_t start = content->find(separator);
    EXPECT_EQ(start, 0u) << "the log begins with a line end";
    while (start != std::string::npos) {
        std::size_t next = content->find(separator, start + separator.size());
        std::string entry = content->substr(
            start + separator.size(),
            (next == std::string::npos ? content->size() : next) - start - separator.size());
        EXPECT_EQ(entry.rfind(stamp, 0), 0u) << entry;
        // An entry shorter than the stamp yields an empty message; without the min, substr would
        // throw.
        entries.push_back(entry.substr(std::min(stamp.size(), entry.size())));
        start = next;
    }
    return entries;
}
