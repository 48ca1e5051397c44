// The local check: is the file named by an entry already up to date?
#pragma once

#include "update/manifest.h"

// True when the file named by field 0 exists as a regular file with the
// length of field 2 (read leniently, 64-bit) and the CRC-32 of field 3 (its
// 32-bit pattern). An empty name, or an entry of fewer than four fields, is
// stale without opening anything. Changes nothing. Called on the update
// run's thread.
bool localFileMatches(const ManifestEntry& entry);
