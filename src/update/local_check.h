// The local check: is the file named by an entry already up to date?
#pragma once

#include "update/manifest.h"

// True when the file named by field 0 exists with the length of field 2 and
// the CRC-32 of field 3. Changes nothing. Called on the update run's thread.
bool localFileMatches(const ManifestEntry& entry);
