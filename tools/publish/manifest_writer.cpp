/*
 * Turns publish results into the text of update.dat and back, and commits that text.
 * formatManifest joins one row per ManifestLine, and commitManifest writes the result once an
 * optional hook has agreed. On a later publish, readSmallFile loads the text and parseManifest
 * maps each well-formed row by its name. The CRC is unsigned in memory and signed in the text, so
 * signedCrc and parseSignedCrc must stay inverses of each other.
 */
#include "publish/manifest_writer.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <charconv>
#include <cstdio>

#include "base/atomic_write.h"
#include "base/unique_fd.h"

namespace {

// Takes the whole field or nothing: from_chars accepts no sign for an unsigned type, and the end
// check refuses trailing characters. "0" passes, while "007", "12x" and a number beyond 64 bits
// fail.
bool parseUnsigned(std::string_view text, std::uint64_t& value) {
    if (text.empty() || (text.size() > 1 && text[0] == '0')) {
        return false;
    }
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

bool parseSignedCrc(std::string_view text, std::uint32_t& crc) {
    // Parsed in 64 bits, then held to the signed 32-bit range: -1 becomes 0xFFFFFFFF, while
    // 4294967295 is refused although its low 32 bits are the same.
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
        value < INT32_MIN || value > INT32_MAX) {
        return false;
    }
    crc = static_cast<std::uint32_t>(static_cast<std::int32_t>(value));
    return true;
}

}  // namespace

std::int32_t signedCrc(std::uint32_t crc) {
    return static_cast<std::int32_t>(crc);
}

std::string formatManifestLine(const ManifestLine& line) {
    return line.name + "," + std::to_string(line.compressedSize) + "," + std::to_string(line.size) +
           "," + std::to_string(signedCrc(line.crc)) + line.extraFields + "\n";
}

std::string formatManifest(const std::vector<ManifestLine>& lines) {
    std::string text;
    for (const ManifestLine& line : lines) {
        text += formatManifestLine(line);
    }
    return text;
}

bool commitManifest(const std::string& outDir, const std::string& manifest,
                    const std::function<bool(const std::string&, std::string&)>& beforeManifest,
                    std::string& error) {
    // A hook that returns false ends the commit before update.dat is touched.
    if (beforeManifest && !beforeManifest(manifest, error)) {
        return false;
    }
    return writeFileAtomically(outDir + "/update.dat", manifest, error);
}

std::map<std::string, ManifestLine> parseManifest(const std::string& text) {
    std::map<std::string, ManifestLine> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string_view row(text.data() + start, end - start);
        start = end + 1;
        if (!row.empty() && row.back() == '\r') {
            row.remove_suffix(1);
        }
        // Each search starts behind the comma before it, and a missing comma passes npos down the
        // chain, so testing c3 covers all three. In "a.bin,10,20,-1,x" they stand at 5, 8 and 11,
        // c4 is 14 and extraFields becomes ",x".
        std::size_t c1 = row.find(',');
        std::size_t c2 = c1 == std::string_view::npos ? c1 : row.find(',', c1 + 1);
        std::size_t c3 = c2 == std::string_view::npos ? c2 : row.find(',', c2 + 1);
        if (c3 == std::string_view::npos) {
            continue;
        }
        std::size_t c4 = row.find(',', c3 + 1);
        ManifestLine line;
        line.name = std::string(row.substr(0, c1));
        std::string_view crcText =
            row.substr(c3 + 1, (c4 == std::string_view::npos ? row.size() : c4) - c3 - 1);
        if (line.name.empty() ||
            !parseUnsigned(row.substr(c1 + 1, c2 - c1 - 1), line.compressedSize) ||
            !parseUnsigned(row.substr(c2 + 1, c3 - c2 - 1), line.size) ||
            !parseSignedCrc(crcText, line.crc)) {
            continue;
        }
        if (c4 != std::string_view::npos) {
            line.extraFields = std::string(row.substr(c4));
        }
        // When a name occurs twice, the later row replaces the earlier one.
        lines[line.name] = std::move(line);
    }
    return lines;
}

bool readSmallFile(const std::string& path, std::string& content) {
    content.clear();
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        return false;
    }
    char buffer[65536];
    for (;;) {
        long long got = readFull(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            content.clear();
            return false;
        }
        content.append(buffer, static_cast<std::size_t>(got));
        // A short count is taken as the end of the file, so a file of exactly 65536 bytes needs a
        // second pass that yields 0.
        if (got < static_cast<long long>(sizeof buffer)) {
            return true;
        }
    }
}
