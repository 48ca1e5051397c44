// Unix times as the UTC text of signature files and log lines ("2026-12-20T18:27:43Z"), and back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The span the text form holds: 1970-01-01T00:00:00Z to 9999-12-31T23:59:59Z.
inline constexpr std::int64_t UTC_TIME_MIN = 0;
inline constexpr std::int64_t UTC_TIME_MAX = 253402300799;

// ISO 8601 in UTC, "YYYY-MM-DDTHH:MM:SSZ"; a time outside the span is clamped to it.
// Plain arithmetic: no time zone, locale or C runtime state is consulted.
std::string formatUtcTime(std::int64_t unixSeconds);

// Strict parse of exactly the text formatUtcTime writes (a real date, hours 00-23,
// no leap second). False, with unixSeconds untouched, for anything else.
bool parseUtcTime(std::string_view text, std::int64_t& unixSeconds);
