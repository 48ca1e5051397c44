// Names from outside (the network, a release folder) made safe to print in one log or error line.
#pragma once

#include <string>
#include <string_view>

// The name with every control character (and DEL), every byte that is not
// part of a well-formed UTF-8 sequence, and every byte of alsoEscaped, written
// as "\xHH" (upper-case hex); every other byte unchanged, so the line stays
// valid UTF-8.
std::string logSafeName(std::string_view name, std::string_view alsoEscaped = {});

// How much of a name from outside a log entry shows.
inline constexpr std::size_t LOG_NAME_MAX_BYTES = 256;

// logSafeName of the name's first LOG_NAME_MAX_BYTES bytes (cut before a
// UTF-8 sequence that would not fit whole), followed by "..." when cut.
std::string shortLogName(std::string_view name);
