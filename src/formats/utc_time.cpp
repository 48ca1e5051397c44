#include "formats/utc_time.h"

#include <algorithm>
#include <cstdio>

namespace {

constexpr std::int64_t SECONDS_PER_DAY = 86400;
constexpr std::size_t UTC_TEXT_BYTES = 20;  // "YYYY-MM-DDTHH:MM:SSZ"

// Days since 1970-01-01 of a proleptic Gregorian date (eras of 400 years, March first, so
// that the leap day ends a year).
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = year / 400;  // years here are never negative
    const auto yearOfEra = static_cast<unsigned>(year - era * 400);
    const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

void civilFromDays(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day) {
    days += 719468;
    const std::int64_t era = days / 146097;
    const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
    const unsigned yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned monthIndex = (5 * dayOfYear + 2) / 153;
    day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
    month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
    year = static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
}

// The decimal digits text[at, at + count) as a number; false when one is not a digit.
bool digitsAt(std::string_view text, std::size_t at, std::size_t count, unsigned& value) {
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return true;
}

}  // namespace

std::string formatUtcTime(std::int64_t unixSeconds) {
    const std::int64_t clamped = std::clamp(unixSeconds, UTC_TIME_MIN, UTC_TIME_MAX);
    const std::int64_t days = clamped / SECONDS_PER_DAY;
    const auto secondOfDay = static_cast<unsigned>(clamped % SECONDS_PER_DAY);
    std::int64_t year = 0;
    unsigned month = 0, day = 0;
    civilFromDays(days, year, month, day);
    char text[64];  // room for any unsigned fields, though the span keeps them to 20 bytes
    std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02uZ", static_cast<unsigned>(year),
                  month, day, secondOfDay / 3600, secondOfDay / 60 % 60, secondOfDay % 60);
    return text;
}

bool parseUtcTime(std::string_view text, std::int64_t& unixSeconds) {
    if (text.size() != UTC_TEXT_BYTES || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
        text[13] != ':' || text[16] != ':' || text[19] != 'Z') {
        return false;
    }
    unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!digitsAt(text, 0, 4, year) || !digitsAt(text, 5, 2, month) || !digitsAt(text, 8, 2, day) ||
        !digitsAt(text, 11, 2, hour) || !digitsAt(text, 14, 2, minute) ||
        !digitsAt(text, 17, 2, second)) {
        return false;
    }
    if (year < 1970 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
        second > 59) {
        return false;
    }
    const std::int64_t days = daysFromCivil(year, month, day);
    const std::int64_t value = days * SECONDS_PER_DAY + hour * 3600 + minute * 60 + second;
    // A day past its month's end (April 31, February 29 of 2100) lands in the next month.
    if (formatUtcTime(value) != text) {
        return false;
    }
    unixSeconds = value;
    return true;
}
