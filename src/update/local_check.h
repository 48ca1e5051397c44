// The local check: is the file named by an entry already up to date?
#pragma once

#include <cstdint>

#include <cstddef>
#include <string>

#include "base/file_stamp.h"
#include "formats/file_digest.h"
#include "formats/manifest.h"

// True when the file named by field 0 exists as a regular file with the
// length of field 2 (read leniently, 64-bit) and the CRC-32 of field 3 (its
// 32-bit pattern). An empty name, or an entry of fewer than four fields, is
// stale without opening anything. Changes nothing. Called on the update
// run's thread. Between beginRecordedCheck and endRecordedCheck a file that
// the record vouches for is only looked at, not read.
bool localFileMatches(const ManifestEntry& entry);

// What one look at an entry's file found: made on any thread (lookAtLocalFile),
// taken as the entry's check on the run's thread in its turn (acceptLocalLook).
struct LocalLook {
    bool stamped = false;  // stamp is what was looked at; false: no regular file to look at
    bool matches = false;
    bool trusted = false;  // the CRC-32 came from the record, unread
    FileDigest digest;
    FileStamp stamp;
};

// Looks at the file name as localFileMatches would for an entry of
// expectedBytes (field 2) and expectedCrc (field 3's pattern), unread: true
// when that decides it (no file, another length, or vouched for by the
// record); false when its bytes must be read (readLocalFile). Changes nothing;
// any thread, between beginRecordedCheck and endRecordedCheck.
bool lookAtLocalFile(const std::string& name, std::int64_t expectedBytes, std::uint32_t expectedCrc,
                     LocalLook& look);
// The rest of that look: reads the file into buffer (bufferBytes, the
// caller's own). Any thread.
void readLocalFile(const std::string& name, std::int64_t expectedBytes, std::uint32_t expectedCrc,
                   unsigned char* buffer, std::size_t bufferBytes, LocalLook& look);
// Whether the file at name shows still what look saw (the same stamp, or
// still no file). A look taken while another entry put a file in place may
// have seen the same file by another name.
bool localLookHolds(const std::string& name, const LocalLook& look);
// Takes look as the check of the file name, on the run's thread and in the
// manifest's order: the record keeps or drops it as localFileMatches does.
// Whether it matched.
bool acceptLocalLook(const std::string& name, const LocalLook& look);

enum class InflatedCheck { MATCHES, UNREADABLE, SIZE_DIFFERS, CRC_DIFFERS };
// Whether the inflated bytes at path are the file the entry describes, as
// localFileMatches judges a file: length (field 2, 64-bit) and CRC-32 (field
// 3). Always reads the file; the record of the check plays no part.
InflatedCheck checkInflatedFile(const ManifestEntry& entry, const char* path);
// The same judgement of bytes digested as they were written.
InflatedCheck checkInflatedDigest(const ManifestEntry& entry, const FileDigest& digest);

// Loads the record of the last run's check (CHECK_RECORD_FILE in the game
// folder). Until endRecordedCheck, localFileMatches takes the CRC-32 of a
// file whose size, times and identity are the recorded ones from the record,
// and notes what it finds for the next record. A build with a full check
// every 0 days uses no record. The manifest's length in bytes bounds the
// record that is read: no more entries than it has lines, no longer names.
void beginRecordedCheck(std::int64_t manifestBytes);
// Writes the next record when it differs from the loaded one (atomically;
// a failure is logged) and stops using it.
void endRecordedCheck();

// The clock the record is taken and judged by (fileClockNowNs); tests inject
// one. nullptr restores it.
void setCheckRecordClock(std::int64_t (*clock)());
