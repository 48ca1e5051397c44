/*
 * Judges whether an entry's name may be used as a path, answering null for yes or a fixed text
 * with the reason. The whole name is checked first, then each component between separators, and
 * last the first and final components, which decide clashes with the updater's own files and names
 * of folders. The first check that fails gives the reason, so the order of the checks shapes the
 * message. The name rules choose between exact comparison and one that ignores ASCII case, and
 * switch on the Windows checks.
 */
#include "formats/entry_name.h"

#include <array>
#include <cctype>

#include "log/utf8_text.h"

namespace {

char asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool sameName(std::string_view a, std::string_view b, NameRules rules) {
    return rules == NameRules::POSIX ? a == b : sameNameIgnoringCase(a, b);
}

bool isDailyLogName(std::string_view name, NameRules rules) {
    // "2024-Mar-05.log": four digits, a month abbreviation, two digits.
    static constexpr std::array<std::string_view, 12> MONTHS = {
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The length is tested first: it keeps substr(11) and the fixed indexes below within the name.
    if (name.size() != 15 || !sameName(name.substr(11), ".log", rules) || name[4] != '-' ||
        name[8] != '-') {
        return false;
    }
    // Only digits are asked for, not a real date: "2024-Feb-99.log" matches too.
    for (std::size_t i : {0u, 1u, 2u, 3u, 9u, 10u}) {
        if (!std::isdigit(static_cast<unsigned char>(name[i]))) {
            return false;
        }
    }
    for (std::string_view month : MONTHS) {
        if (sameName(name.substr(5, 3), month, rules)) {
            return true;
        }
    }
    return false;
}

bool endsWith(std::string_view text, std::string_view suffix, NameRules rules) {
    // The size test keeps the subtraction from wrapping round when the text is shorter than the
    // suffix.
    return text.size() >= suffix.size() &&
           sameName(text.substr(text.size() - suffix.size()), suffix, rules);
}

bool isOwnFileName(std::string_view name, NameRules rules) {
    for (std::string_view own : {std::string_view("update.dat"), std::string_view("update.dat.sig"),
                                 std::string_view("temp"), SEQUENCE_STATE_FILE,
                                 std::string_view(RUN_LOCK_FILE), CHECK_RECORD_FILE}) {
        if (sameName(name, own, rules)) {
            return true;
        }
    }
    return isDailyLogName(name, rules);
}

char asciiUpper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9 before the first dot, in any case.
bool isWindowsDeviceName(std::string_view component) {
    // Without a dot, find gives npos and the whole component is the base; "nul.tar.gz" gives
    // "nul", which is refused.
    std::string_view base = component.substr(0, component.find('.'));
    std::string upper;
    for (char c : base) {
        upper += asciiUpper(c);
    }
    if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") {
        return true;
    }
    // rfind with position 0 tests the prefix only. "com7.txt" matches, while "COM0" and "COM10" do
    // not.
    return upper.size() == 4 && (upper.rfind("COM", 0) == 0 || upper.rfind("LPT", 0) == 0) &&
           upper[3] >= '1' && upper[3] <= '9';
}

// What a Windows folder cannot hold as this component, or would hold under another name.
const char* windowsComponentRefusal(std::string_view component) {
    if (component.find_first_of("<>:\"|?*") != std::string_view::npos) {
        return "character Windows does not allow";
    }
    if (isWindowsDeviceName(component)) {
        return "Windows device name";
    }
    // A lone "." is let through so that the caller can report it as a folder; an empty component,
    // as in "a//b", has no last character to read.
    if (component != "." && !component.empty() &&
        (component.back() == '.' || component.back() == ' ')) {
        return "name ending in a dot or space";
    }
    return nullptr;
}

}  // namespace

// Folds only A to Z and compares the other bytes exactly, so accented letters in different case
// stay different names.
bool sameNameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (asciiLower(a[i]) != asciiLower(b[i])) {
            return false;
        }
    }
    return true;
}

const char* entryNameRefusal(std::string_view name, NameRules rules) {
    // An empty name is accepted here, and entryScratchPath gives it an empty path.
    if (name.empty()) {
        return nullptr;
    }
    for (char c : name) {
        // Where char is signed, bytes from 0x80 up would be negative and count as control
        // characters without this cast.
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            return "control character in name";
        }
    }
    const bool windows = rules == NameRules::WINDOWS || rules == NameRules::WINDOWS_ANSI;
    if (windows && !isValidUtf8(name)) {
        return "name not valid UTF-8";
    }
    if (rules == NameRules::WINDOWS_ANSI) {
        for (char c : name) {
            if (static_cast<unsigned char>(c) >= 0x80) {
                return "name outside ASCII on a Windows without UTF-8 names";
            }
        }
    }
    if (name[0] == '/' || name[0] == '\\') {
        return "absolute path";
    }
    // Refused under every set of rules, and also without a separator after it, as in "C:x".
    if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) {
        return "drive letter";
    }
    // Component by component, "/" and "\\" both separating (as on Windows).
    std::string_view first;
    std::string_view last;
    std::size_t start = 0;
    // The bound includes size() so that a trailing separator yields a last, empty component: for
    // "a/" the second pass starts at 2, finds nothing, and leaves last empty, which is refused
    // below as a folder.
    while (start <= name.size()) {
        std::size_t end = name.find_first_of("/\\", start);
        if (end == std::string_view::npos) {
            end = name.size();
        }
        std::string_view component = name.substr(start, end - start);
        if (component == "..") {
            return "parent folder in name";
        }
        // "./update.dat" is the manifest itself; a "." at the end names a folder (below).
        if (component == "." && end != name.size()) {
            return "current folder in name";
        }
        // A folder "x.rvk-download" would block the scratch file of an entry "x".
        if (endsWith(component, DOWNLOAD_SCRATCH_SUFFIX, rules) ||
            endsWith(component, DOWNLOAD_VALIDATOR_SUFFIX, rules)) {
            return "name of a scratch file";
        }
        if (endsWith(component, PIECE_INDEX_SUFFIX, rules)) {
            return "name of a piece index";
        }
        if (windows) {
            if (const char* refusal = windowsComponentRefusal(component)) {
                return refusal;
            }
        }
        if (start == 0) {
            first = component;
        }
        last = component;
        start = end + 1;
    }
    // A folder named like one of the updater's own files would block that file too.
    if (isOwnFileName(first, rules)) {
        return "name of the updater's own file";
    }
    if (last.empty() || last == ".") {
        return "name of a folder";
    }
    return nullptr;
}

// Appended in place: GCC 12 warns of impossible overlaps (-Wrestrict) in the
// inlined operator+ of a name and a suffix at -O2.
std::string entryScratchPath(const std::string& name, std::string_view suffix) {
    std::string path;
    // The suffix is not added to an empty name, as it would then become a file name by itself.
    if (!name.empty()) {
        path.reserve(name.size() + suffix.size());
        path.append(name).append(suffix);
    }
    return path;
}
