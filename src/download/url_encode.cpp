#include "download/url_encode.h"

namespace {

bool staysAsIs(unsigned char byte) {
    return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
           (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
           byte == '~' || byte == '/';
}

}  // namespace

std::string percentEncodeName(std::string_view name) {
    static constexpr char HEX_DIGITS[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(name.size());
    for (char c : name) {
        auto byte = static_cast<unsigned char>(c);
        if (staysAsIs(byte)) {
            encoded += c;
        } else {
            encoded += '%';
            encoded += HEX_DIGITS[byte >> 4];
            encoded += HEX_DIGITS[byte & 0x0F];
        }
    }
    return encoded;
}
