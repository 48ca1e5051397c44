#include "update/local_check.h"

#include <cstdint>

#include "update/file_digest.h"

bool localFileMatches(const ManifestEntry& entry) {
    // Size and CRC are needed; the run decides what to do with a short line.
    if (entry.empty() || entry[0].empty() || !entryHasFields(entry, 4)) {
        return false;
    }
    FileDigest digest;
    if (!digestFile(entry[0].c_str(), digest)) {
        return false;
    }
    // The CRC is written signed: compare bit patterns, so that -1 matches 0xFFFFFFFF.
    return digest.lengthBytes == parseManifestLength(entry[2]) &&
           digest.crc32 == static_cast<std::uint32_t>(parseManifestNumber(entry[3]));
}
