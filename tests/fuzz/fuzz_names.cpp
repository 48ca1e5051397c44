// Fuzzes the entry name check and the URL encoding of names.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "download/url_encode.h"
#include "fuzz_require.h"
#include "base/hex_text.h"
#include "formats/entry_name.h"
#include "log/log_safe_name.h"

namespace {

// The characters that a URL may carry unescaped in any place. Spelled as ranges because isalnum
// depends on the locale.
bool isUnreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// What no accepted name may do, checked apart from how the check does it.
void requireHarmless(std::string_view name) {
    // Reads the first byte, so the name must not be empty; the caller sees to that.
    require(name[0] != '/' && name[0] != '\\', "accepted an absolute path");
    require(
        !(name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))),
        "accepted a drive letter");
    for (char c : name) {
        // The cast keeps bytes from 0x80 up out of this check where char is signed.
        require(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F, "accepted a control byte");
    }
    std::size_t start = 0;
    for (;;) {
        // Both separators split on every platform, so "a/..\\b" is caught while "a/..b" passes.
        // After a closing separator start equals the size, which gives one last empty part and
        // ends the loop.
        std::size_t end = name.find_first_of("/\\", start);
        std::string_view part =
            name.substr(start, end == std::string_view::npos ? end : end - start);
        require(part != "..", "accepted a parent folder");
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    // Compares the whole name only; the same word inside a folder is not checked here.
    require(name != "update.dat" && name != "update.dat.sig" && name != "temp" &&
                name != SEQUENCE_STATE_FILE,
            "accepted one of the updater's own files");
}

// Well-formed UTF-8 by decoding each code point, apart from how the check does it:
// the shortest form, no surrogate, nothing past U+10FFFF.
bool decodesAsUtf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const auto lead = static_cast<unsigned char>(text[at]);
        // The lead byte's high bits give the length: 110 means 2, 1110 means 3, 11110 means 4. A
        // continuation byte in the lead's place gives 0 and is refused.
        const std::size_t length = lead < 0x80           ? 1
                                   : (lead >> 5) == 0x6  ? 2
                                   : (lead >> 4) == 0xE  ? 3
                                   : (lead >> 3) == 0x1E ? 4
                                                         : 0;
        // Checked before the bytes after the lead are read, so a sequence cut off at the end is
        // refused.
        if (length == 0 || text.size() - at < length) {
            return false;
        }
        // The mask drops the length bits: 0x1F for 2 bytes, 0x0F for 3, 0x07 for 4. So C3 A9 gives
        // 3, then (3 << 6) | 0x29 = 0xE9.
        std::uint32_t point = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t i = 1; i < length; ++i) {
            const auto next = static_cast<unsigned char>(text[at + i]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            point = (point << 6) | (next & 0x3F);
        }
        // The lowest code point for each length, indexed by the length itself. C0 80 decodes to 0,
        // below the 0x80 due for two bytes, and is refused as too long a form.
        static constexpr std::uint32_t SHORTEST[] = {0, 0, 0x80, 0x800, 0x10000};
        if (point < SHORTEST[length] || (point >= 0xD800 && point <= 0xDFFF) || point > 0x10FFFF) {
            return false;
        }
        at += length;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view name(reinterpret_cast<const char*>(data), size);
    const char* refusal = entryNameRefusal(name);
    // Null means accepted. The empty name is kept out because requireHarmless reads the first
    // byte.
    if (refusal == nullptr && !name.empty()) {
        requireHarmless(name);
    }
    if (refusal != nullptr) {
        require(*refusal != '\0', "a refusal says why");
    }

    // Windows takes a name only as well-formed UTF-8; the log line of any name is UTF-8.
    const char* windowsRefusal = entryNameRefusal(name, NameRules::WINDOWS);
    const bool utf8 = decodesAsUtf8(name);
    require(windowsRefusal != nullptr || utf8, "Windows accepted a name that is not UTF-8");
    // A UTF-8 name may still be refused on other grounds, so only this one message is ruled out.
    // It is compared by its text, which must match the check's wording exactly.
    require(windowsRefusal == nullptr || !utf8 ||
                windowsRefusal != std::string_view("name not valid UTF-8"),
            "Windows refused a UTF-8 name as not UTF-8");
    // Holds for refused names too, since the name is logged here whatever the verdicts were.
    require(decodesAsUtf8(logSafeName(name)), "a log line of a name is not UTF-8");

    const std::string encoded = percentEncodeName(name);
    std::string decoded;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        char c = encoded[i];
        if (c == '%') {
            require(i + 2 < encoded.size(), "an escape has two digits");
            const std::string_view digits = std::string_view(encoded).substr(i + 1, 2);
            unsigned char value = 0;
            // parseHex takes either case here, so lower-case digits are ruled out by a search of
            // their own.
            require(parseHex(digits, &value, 1, HexCase::ANY) &&
                        digits.find_first_of("abcdef") == std::string_view::npos,
                    "escapes are upper-case hex");
            const char byte = static_cast<char>(value);
            // An escaped letter such as "%41" fails, and so does an escaped slash: each byte has
            // just one spelling.
            require(!isUnreserved(byte) && byte != '/', "only what needs it is escaped");
            decoded.push_back(byte);
            // Skips the two digits; the loop's own step passes the percent sign.
            i += 2;
        } else {
            require(isUnreserved(c) || c == '/', "a plain byte of the URL path");
            decoded.push_back(c);
        }
    }
    require(decoded == name, "decoding gives the name back");
    return 0;
}
