// The update run: fetches the manifest and brings every stale file it names up to date.
#pragma once

#include <string>

#include "formats/manifest.h"

// Thread routine (argument unused): the whole update, then
// endDialog(dialogWindow, 0). Holds the game folder's RunLock throughout,
// waiting for it first ("Waiting for another update") while another run
// holds it. Never throws; every failure is a log entry or the worker's
// message box, and the run goes on with the next entry.
void runUpdate(void* argument);

// True when the length of the file named by currentFile, written in decimal
// (-1 when it is not a readable regular file), equals field byte for byte.
bool fileSizeMatches(const std::string& field);
// The same for the file at path.
bool fileSizeMatches(const std::string& field, const std::string& path);

// The steps of the run, each usable on its own.

// Deletes "update.dat" and fetches it afresh into its own name; one that did
// not arrive whole is deleted again, after "Unable to fetch update.dat: <why>".
void fetchManifest();
// Opens "update.dat", reads its lines, and brings every entry up to date in
// their order: a short line or an unsafe name is refused (log entry, nothing
// touched), an up-to-date file left alone, a stale one updated. Logs "Unable
// to open update.dat" when it cannot be opened. The local checks of later
// entries run ahead on a few threads (check_ahead.h), and the bodies of stale
// ones are queued to be fetched ahead (transfers.h); what the player sees and
// the log says stay those of one entry after the other. The local check uses the record
// of the last run's check meanwhile, and writes the next one after the last
// entry (beginRecordedCheck, endRecordedCheck).
// In a signed build the manifest is first checked against "update.dat.sig"
// and the sequence state (acceptManifest); a refused one updates nothing.
void processManifest();
