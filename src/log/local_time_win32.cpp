/*
 * Microsoft's localtime_s takes the result first and returns 0 on success.
 */
#include "log/local_time.h"

bool toLocalTime(std::time_t moment, std::tm& local) {
    return localtime_s(&local, &moment) == 0;
}
