/*
 * Builds URL path text byte by byte, so a multi-byte UTF-8 character becomes several escapes.
 */
#include "download/url_encode.h"

#include "base/hex_text.h"

namespace {

bool staysAsIs(unsigned char byte) {
    // "/" stays, so folders in a name remain path segments; "%" does not, so an already encoded
    // name would be encoded twice.
    return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
           (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
           byte == '~' || byte == '/';
}

}  // namespace

std::string percentEncodeName(std::string_view name) {
    std::string encoded;
    encoded.reserve(name.size());
    for (char c : name) {
        // Where char is signed, byte 0xC3 would be negative; unsigned, it is 195.
        auto byte = static_cast<unsigned char>(c);
        if (staysAsIs(byte)) {
            encoded += c;
        } else {
            encoded += '%' + upperHexOf(byte);
        }
    }
    return encoded;
}
