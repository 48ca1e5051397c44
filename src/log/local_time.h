// The local calendar time of a moment, thread-safe, one implementation per platform.
#pragma once

#include <ctime>

// False when the moment cannot be represented in local time.
bool toLocalTime(std::time_t moment, std::tm& local);
