// Names from outside (the network, a release folder) made safe to print in one log or error line.
#pragma once

#include <string>
#include <string_view>

// The name with every control character (and DEL), and every byte of
// alsoEscaped, written as "\xHH" (upper-case hex); every other byte unchanged.
std::string logSafeName(std::string_view name, std::string_view alsoEscaped = {});
