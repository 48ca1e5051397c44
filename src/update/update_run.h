// The update run: fetches the manifest and brings every stale file it names up to date.
#pragma once

#include <string>

#include "update/manifest.h"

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
// Opens "update.dat" and hands every entry to handleEntry; logs "Unable to
// open update.dat" when it cannot be opened. The local check uses the record
// of the last run's check meanwhile, and writes the next one after the last
// entry (beginRecordedCheck, endRecordedCheck).
// In a signed build the manifest is first checked against "update.dat.sig"
// and the sequence state (acceptManifest); a refused one updates nothing.
void processManifest();
// One entry, with currentFile set to its name: refuses a short line or an
// unsafe name (log entry, nothing touched), leaves an up-to-date file alone,
// and updates a stale one.
void handleEntry(const ManifestEntry& entry);
// The update of a stale entry (at least four fields, an accepted name).
void updateStaleEntry(const ManifestEntry& entry);
