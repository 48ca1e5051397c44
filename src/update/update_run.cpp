// Replacing a game file. A transfer never writes into the file in place: the
// body goes to a scratch file beside the target ("<name>.rvk-download"), is
// inflated into "temp", and only bytes that inflated to the end of their stream
// and match the entry's size and CRC-32 are put in place, by one rename of
// "temp" over the target. The rename is the commit point: it is atomic, so
// before it the old file is whole and after it the new one is. A process killed
// at any moment (kill -9) therefore leaves every file old or new, plus at most
// a stale "temp", a spent download set aside in the game folder
// ("temp.rvk-download", removed at the next run's start) and one scratch file
// beside an old file (with its validator, "<name>.rvk-validator", when the
// server can resume it); the next run finds the old file stale and either
// asks for the rest of the scratch file (Range and If-Range) or fetches it
// again. A kill
// needs no flush for that: the written pages belong to the kernel, not to the
// process, and outlive it. A power cut is another matter, and it costs a flush:
// but one per run, not one per file (the flush was more than half the time of a
// patch of many small files). The replacements are renamed in unflushed, and
// the run flushes the game folder's file system once after the last entry,
// before it ends the dialog, so the game never starts on bytes that are not yet
// on the disk. A power cut before that flush may leave a renamed file empty or
// torn; its size and CRC-32 no longer match, so the next start finds it stale
// and fetches it again, as it would an old one.
// The record of the check ("update.rvk-state") is replaced atomically too: a
// kill leaves the old record or the new one, and at most its scratch file,
// which the next write of the record reuses.
// The manifest is the exception: "update.dat" is deleted and downloaded into
// its own name, and one that did not arrive whole (an HTTP error, a cut
// connection, longer than the build's limit) is deleted again unread, so
// neither a part of a manifest nor an old one is ever read.
#include "update/update_run.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/dialog.h"
#include "app/thread_start.h"
#include "download/build_settings.h"
#include "download/download_worker.h"
#include "download/server_stall.h"
#include "download/transfer_state.h"
#include "download/url_encode.h"
#include "download/write_failure.h"
#include "engine/bounded_inflate_engine.h"
#include "log/daily_log.h"
#include "update/delta_update.h"
#include "update/entry_name.h"
#include "update/file_ops.h"
#include "update/local_check.h"
#include "update/run_lock.h"
#include "update/scratch_file.h"
#include "update/signed_manifest.h"
#include "update/transfer_handover.h"
#include "update/unique_file.h"

namespace {

constexpr const char* MANIFEST_NAME = "update.dat";
constexpr const char* INFLATE_TARGET = "temp";
// Where an inflated download waits while its bytes are put in place, to
// become the next "temp" after. Out of the target's folder, so that a kill at
// the commit leaves no scratch file beside a file that is up to date; the
// next run removes it first.
constexpr const char* SPENT_DOWNLOAD = "temp.rvk-download";
constexpr std::size_t ENTRY_FIELDS = 4;  // name, compressed size, size, CRC-32
// No real entry comes near it (a name is at most a few KiB), and memory per
// line stays small whatever a server sends.
constexpr std::size_t MANIFEST_LINE_LIMIT = 64 * 1024;

// Set once a file of this run has been renamed into place unflushed.
bool filesReplaced = false;
// "temp" is a spent download of this run (see keepSpentDownload), not
// something an earlier run or anyone else left there.
bool tempIsSpentDownload = false;

// A size field is compared as text: "016" is not 16.
bool lengthMatches(const std::string& field, std::int64_t lengthBytes) {
    return std::to_string(lengthBytes) == field;
}

// The transfers of one entry after broken connections, and the pause before
// the next one (times the tries so far).
constexpr unsigned MAX_TRANSFER_TRIES = 4;
constexpr unsigned RETRY_PAUSE_MS = 250;

void setStatusText(const std::string& text) {
    setDialogItemText(dialogWindow, STATUS_TEXT_ID, text.c_str());
}

// Where the worker writes the body of a stale entry. The empty name names no
// file, and neither does its download path: the worker cannot create it.
// Appended in place: GCC 12 warns of impossible overlaps (-Wrestrict) in
// the inlined operator+ of a name and a suffix at -O2.
std::string nameWithSuffix(const std::string& name, std::string_view suffix) {
    std::string path;
    if (!name.empty()) {
        path.reserve(name.size() + suffix.size());
        path.append(name).append(suffix);
    }
    return path;
}
std::string scratchPathFor(const std::string& name) {
    return nameWithSuffix(name, DOWNLOAD_SCRATCH_SUFFIX);
}
std::string validatorPathFor(const std::string& name) {
    return nameWithSuffix(name, DOWNLOAD_VALIDATOR_SUFFIX);
}

// The entry's transfer: after a broken connection that left a part to
// continue, a few more tries, each asking for the rest. False when no worker
// could be started.
bool fetchEntry() {
    for (unsigned attempt = 1;; ++attempt) {
        if (!fetchCurrentFile()) {
            return false;
        }
        const TransferOutcome& outcome = currentTransferOutcome;
        const bool another = (outcome.partKept && outcome.connectionLost) || outcome.resumeRefused;
        if (!another || attempt >= MAX_TRANSFER_TRIES) {
            return true;
        }
        sleepMilliseconds(RETRY_PAUSE_MS * attempt);
    }
}

// Inflates the download into "temp". True when the inflated bytes may be put
// in place; otherwise the reason is logged.
bool inflateDownload(const ManifestEntry& entry, const std::string& downloadPath) {
    const std::string& name = entry[0];
    // Whatever else stands there (a folder, a link) is not written through.
    if (!tempIsSpentDownload) {
        removeFile(INFLATE_TARGET);
    }
    tempIsSpentDownload = false;
    // A stream that inflates past the entry's size is stopped there: a small
    // download must not fill the disk.
    const std::int64_t sizeBytes = std::max<std::int64_t>(parseManifestLength(entry[2]), 0);
    int result = updateEngine.inflateFile(downloadPath.c_str(), INFLATE_TARGET, sizeBytes);
    if (updateEngine.outputLimitPassed()) {
        logForEntry("Invalid Decompressed Size", name);
        return false;
    }
    if (result == Z_ERRNO) {
        logForEntry("Unable to write temp", name);
        return false;
    }
    if (result != 0) {
        logForEntry("Invalid Compressed Data", name);
        return false;
    }
    switch (checkInflatedFile(entry, INFLATE_TARGET)) {
        case InflatedCheck::MATCHES:
            // Size and CRC-32 can be forged; a signed manifest's SHA-256 cannot.
            return !signaturesRequired() || inflatedSha256Matches(entry, INFLATE_TARGET);
        case InflatedCheck::UNREADABLE:
            logForEntry("Unable to read temp", name);
            return false;
        case InflatedCheck::SIZE_DIFFERS:
            logForEntry("Invalid Decompressed Size", name);
            return false;
        case InflatedCheck::CRC_DIFFERS:
            logForEntry("Invalid CRC-32", name);
            return false;
    }
    return false;
}

// Disposes of a download once it is inflated. After its bytes went in place
// "temp" is free, and the download takes that name: the next inflation
// overwrites it rather than making a new file while one is deleted. Some file
// systems (ext4 without a journal) search past every recently deleted file
// for each new one, so a delete per file grew costlier with every file.
void keepSpentDownload(const std::string& downloadPath, bool setAside, bool placed) {
    if (!setAside) {
        removeFile(downloadPath.c_str());
        return;
    }
    tempIsSpentDownload = placed && std::rename(SPENT_DOWNLOAD, INFLATE_TARGET) == 0;
    if (!tempIsSpentDownload) {
        removeFile(SPENT_DOWNLOAD);
    }
}

}  // namespace

bool fileSizeMatches(const std::string& field, const std::string& path) {
    return lengthMatches(field, regularFileLength(path.c_str()));
}

bool fileSizeMatches(const std::string& field) {
    return fileSizeMatches(field, currentFile);
}

namespace {

// Removes what is planted at one of an entry's scratch names, logged as one of
// the run's entry lines: a game folder of many planted names cannot pass the
// run's bound on them.
void removePlantedForEntry(const std::string& path) {
    const Planted removed = removePlanted(path.c_str());
    if (removed != Planted::NOTHING) {
        logEntryLine(plantedRemovedText(removed, path));
    }
}

// One transfer of a stale entry into its scratch file, then the inflation and
// the replacement, each failure logged. True when the body was resumed from a
// part and the inflation or the check refused it: an old part may have been
// joined to the rest of a file that changed under the same validator, so
// unless this was the last try the caller fetches it whole; the entry's last
// check is then left to that fetch.
bool fetchAndPlace(const ManifestEntry& entry, const std::string& downloadPath, bool lastTry) {
    const std::string& name = entry[0];
    // A scratch file left by a cut transfer (or a kill -9) is the worker's to
    // judge: continued when its validator is beside it, else replaced.
    currentDownloadPath = downloadPath;
    currentValidatorPath = validatorPathFor(name);
    currentUrl = buildSettings().baseUrl + percentEncodeName(name);
    currentBodyLimitBytes = std::max<std::int64_t>(parseManifestLength(entry[1]), 0);
    const bool started = fetchEntry();
    currentValidatorPath.clear();
    if (!started) {
        logForEntry("Unable to start the download", name);
        // The worker deletes a scratch file a kill -9 left behind; without a
        // worker the run does, so that it is not taken for this download.
        removeFile(downloadPath.c_str());
    }
    // A cut part stays for the next run, which asks only for the rest; it is
    // no stream to inflate yet, and the file in place is kept.
    if (currentTransferOutcome.partKept) {
        logForEntry("Invalid Pre-Decompression Size", name);
        if (!fileSizeMatches(entry[2], name)) {
            logForEntry("Invalid Post-Decompression Size", name);
        }
        return false;
    }

    if (currentTransferOutcome.fileRefused) {
        // The worker's box told the player why; the log says it too.
        logForEntry(("Cannot write the file (" + currentTransferOutcome.failure + ")").c_str(),
                    name);
    }

    // A body cut off at the entry's size would pass the size check, and a part
    // of the file (a 206 not asked for) might inflate: both refused unread.
    const bool refused = currentTransferOutcome.answerRefused;
    if (refused) {
        logForEntry(("Refused answer (" + currentTransferOutcome.failure + ")").c_str(), name);
    }
    const bool unread = currentTransferOutcome.bodyLimitPassed || refused;
    if (unread) {
        removeFile(downloadPath.c_str());
    }
    const std::int64_t downloadLength = unread ? -1 : regularFileLength(downloadPath.c_str());
    if (unread || !lengthMatches(entry[1], downloadLength)) {
        logForEntry("Invalid Pre-Decompression Size", name);
    }
    // No download at all (the name cannot be created, no worker, refused): nothing to inflate.
    const bool downloaded = downloadLength >= 0;
    const bool accepted = downloaded && inflateDownload(entry, downloadPath);
    if (downloaded && !accepted && currentTransferOutcome.resumed && !lastTry) {
        removeFile(INFLATE_TARGET);
        removeFile(validatorPathFor(name).c_str());
        removeFile(downloadPath.c_str());
        return true;
    }
    // Another file system under the game folder (a linked folder) cannot
    // take it; it is then removed.
    const bool setAside = accepted && std::rename(downloadPath.c_str(), SPENT_DOWNLOAD) == 0;
    // The spent download's name is the scratch beside the target that a copy
    // to another file system needs.
    const bool placed = accepted && replaceFile(INFLATE_TARGET, name.c_str(), downloadPath.c_str());
    const WriteError replaceFailure = accepted && !placed ? lastReplaceFailure(name) : WriteError{};
    if (downloaded) {
        keepSpentDownload(downloadPath, setAside, placed);
    }
    if (accepted && !placed) {
        // A folder of that name, a read-only file or folder, the running game.
        showFileInUseMessage(replaceFailure.failure);
        logForEntry(("Cannot write the file (" + replaceFailure.words + ")").c_str(), name);
    }
    filesReplaced = filesReplaced || placed;
    // The second check judges the inflated bytes: in place once accepted, in
    // "temp" when refused; the file in place when nothing was inflated. Bytes
    // just put in place were digested at the entry's size: no need to look again.
    const bool refusedInTemp = downloaded && !accepted;
    const std::int64_t inflatedLength =
        placed ? parseManifestLength(entry[2])
               : regularFileLength(refusedInTemp ? INFLATE_TARGET : name.c_str());
    if (!lengthMatches(entry[2], inflatedLength)) {
        logForEntry("Invalid Post-Decompression Size", name);
    }
    if (downloaded && !placed) {
        removeFile(INFLATE_TARGET);
    }
    return false;
}

}  // namespace

void updateStaleEntry(const ManifestEntry& entry) {
    const std::string name = entry[0];
    if (const char* refusal = folderLinkRefusal(name.c_str()); refusal != nullptr) {
        logForEntry((std::string("Refused file name (") + refusal + ")").c_str(), name);
        return;
    }
    setStatusText("Updating " + name + " - 0%");
    if (!name.empty()) {
        removePlantedForEntry(scratchPathFor(name));
        removePlantedForEntry(validatorPathFor(name));
    }
    // A part kept for a resume is continued, not rebuilt from pieces: that
    // try would reuse (and so delete) the same scratch file.
    const bool partWaiting = !name.empty() && regularFileLength(validatorPathFor(name).c_str()) > 0;
    if (!partWaiting && updateFromPieces(entry)) {
        if (!fileSizeMatches(entry[2], name)) {
            logForEntry("Invalid Post-Decompression Size", name);
        }
        return;
    }

    const std::string downloadPath = scratchPathFor(name);
    std::vector<std::string> madeFolders;
    if (!name.empty()) {
        // A failure shows up as the worker's message: the scratch file cannot be created.
        createParentFolders(name.c_str(), &madeFolders);
    }
    // A resumed body refused once is fetched whole once, in this run.
    if (fetchAndPlace(entry, downloadPath, false)) {
        fetchAndPlace(entry, downloadPath, true);
    }
    // The folders made for a file that did not come stay only while they hold
    // something (a part kept for a resume); innermost first.
    for (auto folder = madeFolders.rbegin(); folder != madeFolders.rend(); ++folder) {
        if (!removeEmptyFolder(folder->c_str())) {
            break;
        }
    }
}

void handleEntry(const ManifestEntry& entry) {
    const std::string& name = entry[0];
    if (!entryHasFields(entry, ENTRY_FIELDS)) {
        logForEntry("Invalid manifest line", name);
        return;
    }
    if (const char* refusal = entryNameRefusal(name); refusal != nullptr) {
        logForEntry((std::string("Refused file name (") + refusal + ")").c_str(), name);
        return;
    }
    if (signaturesRequired() && !entryHasSha256(entry)) {
        return;
    }
    if (localFileMatches(entry)) {
        return;
    }
    updateStaleEntry(entry);
}

void fetchManifest() {
    removePlantedAndLog(MANIFEST_NAME);
    removeFile(MANIFEST_NAME);
    currentFile = MANIFEST_NAME;
    currentDownloadPath = MANIFEST_NAME;
    currentValidatorPath.clear();  // always fetched whole and afresh
    currentUrl = buildSettings().baseUrl + MANIFEST_NAME;
    currentBodyLimitBytes = buildSettings().manifestLimitBytes;
    fetchCurrentFile();
    // A part of a manifest would look like a release that lost its files.
    if (!currentTransferOutcome.complete) {
        logMessage("Unable to fetch update.dat: " + currentTransferOutcome.failure);
        removeFile(MANIFEST_NAME);
    }
}

void processManifest() {
    // Neither a folder of that name (it opens on POSIX, and reads as nothing) nor a link.
    UniqueFile manifest(openScratchFile(MANIFEST_NAME, ScratchMode::READ));
    if (manifest == nullptr) {
        logMessage("Unable to open update.dat");
        return;
    }
    if (signaturesRequired() && !acceptManifest(manifest.get())) {
        return;  // nothing is updated; the game starts as it is
    }
    ManifestReader reader(manifest.get(), MANIFEST_LINE_LIMIT);
    beginRecordedCheck(regularFileLength(MANIFEST_NAME));
    while (!reader.atEnd()) {
        reader.readLine(currentFile);
        if (currentFile.empty()) {
            continue;
        }
        ManifestEntry entry = splitManifestLine(currentFile, MANIFEST_FIELDS_USED);
        currentFile = entry[0];
        if (reader.lineCut()) {
            logForEntry("Invalid manifest line", entry[0]);
            continue;
        }
        handleEntry(entry);
    }
    // The spent download goes before the record's flush and write: a kill
    // meanwhile must not leave a "temp" that a start with nothing stale keeps.
    if (tempIsSpentDownload) {
        removeFile(INFLATE_TARGET);
        tempIsSpentDownload = false;
    }
    endRecordedCheck();
}

void runUpdate(void* /*argument*/) {
    filesReplaced = false;
    startEntryLog();
    startPieceUpdates();
    clearServerStall();  // asked again at every start
    tempIsSpentDownload = false;
    // Two runs in one folder would share "temp" and the scratch files. A
    // folder where no lock file can be made cannot be updated either: the run
    // goes on and its writes fail as they would.
    RunLock lock;
    try {
        removePlantedAndLog(std::string(RUN_LOCK_FILE));
        if (!lock.acquire([] { setStatusText("Waiting for another update"); })) {
            logMessage("Unable to lock " + std::string(RUN_LOCK_FILE));
        }
        // What a run killed at a commit may have left.
        removePlantedAndLog(SPENT_DOWNLOAD);
        removeFile(SPENT_DOWNLOAD);
        removePlantedAndLog(INFLATE_TARGET);
        fetchManifest();
        if (signaturesRequired()) {
            fetchManifestSignature();
        }
        processManifest();
        logServerStall();
    } catch (...) {
        // Out of memory: end as after the last entry; the game still starts.
    }
    if (tempIsSpentDownload) {
        removeFile(INFLATE_TARGET);
        tempIsSpentDownload = false;
    }
    // The one flush of the run, before the game may start on what it replaced.
    // A start with every file up to date flushes nothing: nothing was written
    // but the manifest, which is fetched afresh next time anyway.
    if (filesReplaced) {
        flushFileSystemOf(".");
    }
    // Let go before the dialog ends: the process may end right after it, and
    // the lock file would stay behind.
    lock.release();
    endDialog(dialogWindow, 0);
}
