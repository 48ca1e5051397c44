#include "update/local_check.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "base/build_settings.h"
#include "base/file_ops.h"
#include "base/file_stamp.h"
#include "formats/entry_name.h"
#include "formats/file_digest.h"
#include "log/daily_log.h"
#include "update/check_record.h"

namespace {

constexpr std::int64_t NS_PER_DAY = 86400LL * 1000000000LL;
// The coarsest time a game folder's file system keeps (FAT's modification
// time counts in 2 s); it also covers a file time taken from a clock tick
// that trails the one the record was taken with.
constexpr std::int64_t FILE_TIME_GRANULARITY_NS = 2LL * 1000000000LL;
// The shortest manifest line ("a,0,0,0\n") is 8 bytes: no accepted manifest
// names more files than this.
constexpr long long SHORTEST_LINE_BYTES = 8;

// The record in use between beginRecordedCheck and endRecordedCheck.
std::optional<CheckRecord> runRecord;
std::int64_t (*recordClock)() = fileClockNowNs;

CheckRecordSettings recordSettings(std::int64_t manifestBytes) {
    CheckRecordSettings settings;
    // What changes the check's outcome: the code, the CRC-32 and the full-check interval.
    settings.buildId = std::string("ravelkin-updater " RAVELKIN_VERSION " ") + RAVELKIN_PLATFORM_NAME +
                       " crc32=" + RAVELKIN_CRC32_NAME +
                       " full-check-days=" + std::to_string(RAVELKIN_FULL_CHECK_DAYS);
    settings.fullCheckEveryNs = RAVELKIN_FULL_CHECK_DAYS * NS_PER_DAY;
    settings.timeGranularityNs = FILE_TIME_GRANULARITY_NS;
    // No record holds more files, or longer names, than the manifest in hand:
    // memory follows the game, whatever the file holds.
    const long long bound =
        std::clamp<long long>(manifestBytes, 0, buildSettings().manifestLimitBytes);
    settings.maxEntries = static_cast<std::size_t>(bound / SHORTEST_LINE_BYTES);
    settings.maxNameBytes = static_cast<std::size_t>(bound);
    return settings;
}

// Length and CRC-32 of the file: from the record when it vouches for the
// file, else read. trusted says which; stamp is what was looked at.
bool measure(const std::string& name, FileDigest& digest, FileStamp& stamp, bool& trusted) {
    trusted = false;
    if (runRecord) {
        std::uint32_t crc = 0;
        if (stampOfPath(name.c_str(), stamp) && runRecord->trustedCrc(name, stamp, crc)) {
            digest.lengthBytes = stamp.sizeBytes;
            digest.crc32 = crc;
            trusted = true;
            return true;
        }
        return digestFile(name.c_str(), digest, &stamp);
    }
    return digestFile(name.c_str(), digest);
}

// How the measured file compares with the entry's size and CRC-32 (at least four fields).
InflatedCheck compareWithEntry(const FileDigest& digest, const ManifestEntry& entry) {
    if (digest.lengthBytes != parseManifestLength(entry[2])) {
        return InflatedCheck::SIZE_DIFFERS;
    }
    // The CRC is written signed: compare bit patterns, so that -1 matches 0xFFFFFFFF.
    if (digest.crc32 != static_cast<std::uint32_t>(parseManifestNumber(entry[3]))) {
        return InflatedCheck::CRC_DIFFERS;
    }
    return InflatedCheck::MATCHES;
}

}  // namespace

bool lookAtLocalFile(const std::string& name, std::int64_t expectedBytes, std::uint32_t expectedCrc,
                     LocalLook& look) {
    look = LocalLook{};
    look.stamped = stampOfPath(name.c_str(), look.stamp);
    if (!look.stamped) {
        return true;  // nothing there (or nothing readable): stale
    }
    if (runRecord && runRecord->trustedCrc(name, look.stamp, look.digest.crc32)) {
        look.digest.lengthBytes = look.stamp.sizeBytes;
        look.trusted = true;
        look.matches = look.digest.lengthBytes == expectedBytes && look.digest.crc32 == expectedCrc;
        return true;
    }
    // Stale whatever its bytes.
    return look.stamp.sizeBytes != expectedBytes;
}

void readLocalFile(const std::string& name, std::int64_t expectedBytes, std::uint32_t expectedCrc,
                   unsigned char* buffer, std::size_t bufferBytes, LocalLook& look) {
    // The stamp of the open file, taken before its first byte is read.
    look.stamped = digestFileWith(name.c_str(), look.digest, &look.stamp, buffer, bufferBytes);
    look.matches = look.stamped && look.digest.lengthBytes == expectedBytes &&
                   look.digest.crc32 == expectedCrc;
}

bool localLookHolds(const std::string& name, const LocalLook& look) {
    FileStamp now;
    const bool stamped = stampOfPath(name.c_str(), now);
    return stamped == look.stamped && (!stamped || now == look.stamp);
}

bool acceptLocalLook(const std::string& name, const LocalLook& look) {
    if (runRecord) {
        if (look.matches) {
            runRecord->keep(name, look.stamp, look.digest.crc32, look.trusted);
        } else {
            runRecord->drop(name);
        }
    }
    return look.matches;
}

bool localFileMatches(const ManifestEntry& entry) {
    // Size and CRC are needed; the run decides what to do with a short line.
    if (entry.empty() || entry[0].empty() || !entryHasFields(entry, 4)) {
        return false;
    }
    const std::string& name = entry[0];
    FileDigest digest;
    FileStamp stamp;
    bool trusted = false;
    const bool matches = measure(name, digest, stamp, trusted) &&
                         compareWithEntry(digest, entry) == InflatedCheck::MATCHES;
    if (runRecord) {
        // A stale file is about to be replaced, or to fail to be: never vouched for.
        if (matches) {
            runRecord->keep(name, stamp, digest.crc32, trusted);
        } else {
            runRecord->drop(name);
        }
    }
    return matches;
}

InflatedCheck checkInflatedFile(const ManifestEntry& entry, const char* path) {
    FileDigest digest;
    if (!digestFile(path, digest)) {
        return InflatedCheck::UNREADABLE;
    }
    return compareWithEntry(digest, entry);
}

InflatedCheck checkInflatedDigest(const ManifestEntry& entry, const FileDigest& digest) {
    return compareWithEntry(digest, entry);
}

void beginRecordedCheck(std::int64_t manifestBytes) {
    runRecord.reset();
    if (RAVELKIN_FULL_CHECK_DAYS <= 0) {
        return;
    }
    runRecord.emplace(recordSettings(manifestBytes));
    runRecord->load(std::string(CHECK_RECORD_FILE), recordClock());
}

void endRecordedCheck() {
    if (!runRecord) {
        return;
    }
    std::string error;
    if (runRecord->changed()) {
        // The record may vouch only for bytes that are on the disk: after a
        // power cut a file whose data was still in the page cache could come
        // back with its stamp and other bytes. One flush of the folder's file
        // system first (nothing when nothing is waiting to be written).
        flushFileSystemOf(".");
        if (!runRecord->save(std::string(CHECK_RECORD_FILE), error)) {
            logMessage("Unable to write " + std::string(CHECK_RECORD_FILE) + ": " + error);
        }
    }
    runRecord.reset();
}

void setCheckRecordClock(std::int64_t (*clock)()) {
    recordClock = clock != nullptr ? clock : fileClockNowNs;
}
