/*
 * Fills the caller's own struct through localtime_r, whose null result becomes false.
 */
#include "log/local_time.h"

bool toLocalTime(std::time_t moment, std::tm& local) {
    return localtime_r(&moment, &local) != nullptr;
}
