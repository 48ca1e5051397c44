// The daily log as tests of the run read it: a fixed clock and the day's messages in order.
#pragma once

#include <ctime>
#include <string>
#include <vector>

// The log of the fixed clock's day.
inline const std::string FIXED_LOG_NAME = "2024-Mar-05.log";

// 5 March 2024, 12:00:00 local time; for setLogClock.
std::time_t fixedLogClock();

// The messages of FIXED_LOG_NAME in the working directory, in order, without
// their line ends and timestamps; fails the test when an entry is malformed.
std::vector<std::string> fixedLogEntries();
