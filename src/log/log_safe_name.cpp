#include "log/log_safe_name.h"

namespace {

constexpr char HEX_DIGITS[] = "0123456789ABCDEF";

}  // namespace

std::string logSafeName(std::string_view name) {
    std::string safe;
    safe.reserve(name.size());
    for (char c : name) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            safe += "\\x";
            safe += HEX_DIGITS[byte >> 4];
            safe += HEX_DIGITS[byte & 0x0F];
        } else {
            safe += c;
        }
    }
    return safe;
}
