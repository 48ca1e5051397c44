// The UTC text of expiry times: known dates both ways, every refused form, and the span's ends.
#include "formats/utc_time.h"

#include <gtest/gtest.h>

TEST(UtcTime, KnownDatesBothWays) {
    struct Case {
        std::int64_t unixSeconds;
        const char* text;
    };
    const Case cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {946684799, "1999-12-31T23:59:59Z"},
        {951782400, "2000-02-29T00:00:00Z"},  // a leap day of a century divisible by 400
        {1797791263, "2026-12-20T18:27:43Z"},
        {2147483648, "2038-01-19T03:14:08Z"},  // one past 32-bit time
        {4107542400, "2100-03-01T00:00:00Z"},
        {UTC_TIME_MAX, "9999-12-31T23:59:59Z"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(formatUtcTime(c.unixSeconds), c.text) << c.unixSeconds;
        std::int64_t parsed = -1;
        EXPECT_TRUE(parseUtcTime(c.text, parsed)) << c.text;
        EXPECT_EQ(parsed, c.unixSeconds) << c.text;
    }
    EXPECT_EQ(formatUtcTime(-5), "1970-01-01T00:00:00Z") << "clamped to the span";
    EXPECT_EQ(formatUtcTime(UTC_TIME_MAX + 1), "9999-12-31T23:59:59Z") << "clamped to the span";
}

TEST(UtcTime, OnlyTheExactFormOfARealTimeIsRead) {
    for (const char* text : {
             "",
             "2026-12-20",
             "2026-12-20T18:27:43",  // no Z: local time is never meant
             "2026-12-20T18:27:43z",
             "2026-12-20 18:27:43Z",
             "2026-12-20T18:27:43+00:00",
             "2026-12-20T18:27:43.5Z",
             "2026-12-20T18:27:43Z\n",
             " 2026-12-20T18:27:43Z",
             "+026-12-20T18:27:43Z",
             "2026-1-20T18:27:433Z",
             "2026-13-01T00:00:00Z",
             "2026-00-10T00:00:00Z",
             "2026-12-00T00:00:00Z",
             "2026-12-32T00:00:00Z",
             "2026-04-31T00:00:00Z",  // April has 30 days
             "2026-02-29T00:00:00Z",  // not a leap year
             "2100-02-29T00:00:00Z",  // a century that is not a leap year
             "2026-12-20T24:00:00Z",
             "2026-12-20T23:60:00Z",
             "2016-12-31T23:59:60Z",  // leap seconds are not counted in Unix time
             "1969-12-31T23:59:59Z",  // before the span
             "1797791263",
         }) {
        std::int64_t parsed = 77;
        EXPECT_FALSE(parseUtcTime(text, parsed)) << '"' << text << '"';
        EXPECT_EQ(parsed, 77) << text << ": output touched on refusal";
    }
}
