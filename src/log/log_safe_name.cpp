#include "log/log_safe_name.h"

#include "update/hex_text.h"

std::string logSafeName(std::string_view name, std::string_view alsoEscaped) {
    std::string safe;
    safe.reserve(name.size());
    for (char c : name) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || alsoEscaped.find(c) != std::string_view::npos) {
            safe += "\\x" + upperHexOf(byte);
        } else {
            safe += c;
        }
    }
    return safe;
}
