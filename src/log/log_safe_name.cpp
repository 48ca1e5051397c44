/*
 * Copies well-formed multi-byte sequences whole and judges other bytes singly. The short form cuts
 * before it escapes, so its limit counts input bytes and the output can be longer.
 */
#include "log/log_safe_name.h"

#include "base/hex_text.h"
#include "log/utf8_text.h"

std::string logSafeName(std::string_view name, std::string_view alsoEscaped) {
    std::string safe;
    safe.reserve(name.size());
    for (std::size_t at = 0; at < name.size();) {
        const char c = name[at];
        auto byte = static_cast<unsigned char>(c);
        const std::size_t sequence = utf8SequenceLength(name, at);
        if (byte >= 0x80 && sequence > 0) {
            safe.append(name, at, sequence);
            at += sequence;
            continue;
        }
        if (byte < 0x20 || byte >= 0x7F || alsoEscaped.find(c) != std::string_view::npos) {
            safe += "\\x" + upperHexOf(byte);
        } else {
            safe += c;
        }
        ++at;
    }
    return safe;
}

std::string shortLogName(std::string_view name) {
    if (name.size() <= LOG_NAME_MAX_BYTES) {
        return logSafeName(name);
    }
    // name[cut] is the first byte dropped. If a three-byte sequence starts at 255, cut steps from
    // 256 back to 255.
    std::size_t cut = LOG_NAME_MAX_BYTES;
    // Back to the first byte of a sequence: continuation bytes are 10xxxxxx.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return logSafeName(name.substr(0, cut)) + "...";
}
