// The local check: is the file named by an entry already up to date?
#pragma once

#include <cstdint>

#include "update/manifest.h"

// True when the file named by field 0 exists as a regular file with the
// length of field 2 (read leniently, 64-bit) and the CRC-32 of field 3 (its
// 32-bit pattern). An empty name, or an entry of fewer than four fields, is
// stale without opening anything. Changes nothing. Called on the update
// run's thread. Between beginRecordedCheck and endRecordedCheck a file that
// the record vouches for is only looked at, not read.
bool localFileMatches(const ManifestEntry& entry);

enum class InflatedCheck { MATCHES, UNREADABLE, SIZE_DIFFERS, CRC_DIFFERS };
// Whether the inflated bytes at path are the file the entry describes, as
// localFileMatches judges a file: length (field 2, 64-bit) and CRC-32 (field
// 3). Always reads the file; the record of the check plays no part.
InflatedCheck checkInflatedFile(const ManifestEntry& entry, const char* path);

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
