// FormatMessage, trimmed as a log line wants it.
#include "base/system_message.h"

#include <windows.h>

std::string systemMessage(unsigned long code, void* module) {
    char text[512] = {};
    const DWORD source = module != nullptr ? FORMAT_MESSAGE_FROM_HMODULE : FORMAT_MESSAGE_FROM_SYSTEM;
    // Inserts such as %1 stay in the text as they are, since no arguments are passed to fill them.
    DWORD length = FormatMessageA(source | FORMAT_MESSAGE_IGNORE_INSERTS, module, code, 0, text,
                                  sizeof text, nullptr);
    // Trims by shortening length alone: "Access is denied.\r\n" loses the line feed, the carriage
    // return and the full stop in turn. A failed call gives 0, so the result is empty.
    while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' ||
                          text[length - 1] == ' ' || text[length - 1] == '.')) {
        --length;
    }
    return std::string(text, length);
}

std::string systemWords(unsigned long code) {
    std::string words = systemMessage(code);
    return words.empty() ? "error " + std::to_string(code) : words;
}
