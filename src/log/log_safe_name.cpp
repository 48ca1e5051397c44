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

std::string shortLogName(std::string_view name) {
    if (name.size() <= LOG_NAME_MAX_BYTES) {
        return logSafeName(name);
    }
    std::size_t cut = LOG_NAME_MAX_BYTES;
    // Back to the first byte of a sequence: continuation bytes are 10xxxxxx.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return logSafeName(name.substr(0, cut)) + "...";
}
