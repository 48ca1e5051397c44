// Replacing a game file. A transfer never writes into the file in place: the
// body goes to a scratch file beside the target ("<name>.rvk-download") or,
// when it is small, into memory; it is
// inflated into "temp", and only bytes that inflated to the end of their stream
// and match the entry's size and CRC-32 are put in place, by one rename of
// "temp" over the target (on Linux "temp" and the download first trade names in
// one step, and the download's name is renamed over the target; a kill between
// leaves a scratch file beside an old file). The rename is the commit point: it is atomic, so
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
#include <map>
#include <string>
#include <vector>

#include "base/build_settings.h"
#include "base/file_ops.h"
#include "base/scratch_file.h"
#include "base/thread_start.h"
#include "base/unique_file.h"
#include "base/write_behind.h"
#include "download/download_worker.h"
#include "download/server_stall.h"
#include "download/transfer_state.h"
#include "download/transfers.h"
#include "download/write_failure.h"
#include "engine/bounded_inflate_engine.h"
#include "formats/entry_name.h"
#include "log/daily_log.h"
#include "update/check_ahead.h"
#include "update/entry_log.h"
#include "update/indexed_inflate.h"
#include "update/local_check.h"
#include "update/manifest_lines.h"
#include "update/piece_update.h"
#include "update/run_lock.h"
#include "update/signed_manifest.h"
#include "window/dialog.h"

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
// Entries whose transfers are queued ahead of the one in hand, at most: the
// download layer bounds what of them runs at once (transfers.h).
constexpr std::size_t MAX_FETCHES_AHEAD = 64;
// How often the run, waiting for the transfer shown, queues what the checks
// ahead found meanwhile.
constexpr unsigned QUEUE_AHEAD_EVERY_MS = 20;

// A body of at most this many bytes is kept in memory, not written to a
// scratch file and read back: most files of a game are small, and each file
// made, read and deleted cost more than the transfer itself. A resume would
// spare nothing of one. Bodies in memory are those of the entries fetched
// ahead and the one in hand: at most 65 of them, about 2 MiB.
constexpr long long MEMORY_BODY_MAX_BYTES = 32 * 1024;

// The transfers of one entry after broken connections, and the pause before
// the next one (times the tries so far).
constexpr unsigned MAX_TRANSFER_TRIES = 4;
constexpr unsigned RETRY_PAUSE_MS = 250;

// An entry whose body is fetched ahead of its turn: its transfer, the folders
// made for its scratch file, and what its turn logs of the planted things
// removed at its scratch names meanwhile.
struct FetchedAhead {
    bool held = false;       // false: nothing was done ahead for the entry
    TransferId id = 0;       // 0: none queued after all (its turn decides)
    TransferId indexId = 0;  // its piece index, for inflating on several cores; 0: none
    std::string name;
    std::vector<std::string> madeFolders;  // outermost first
    std::vector<std::string> removedLines;
};

// What the run carries from entry to entry.
struct RunState {
    // A file of this run has been renamed into place unflushed.
    bool filesReplaced = false;
    // "temp" is a spent download of this run (see keepSpentDownload), not
    // something an earlier run or anyone else left there.
    bool tempIsSpentDownload = false;
    // "temp" was just renamed into place: nothing of this run stands there.
    bool tempRenamedAway = false;
    // A transfer ended stopped: the window closed, the rest is left.
    bool stopped = false;
    // During the walk of the manifest's lines.
    const ManifestLines* lines = nullptr;
    CheckAhead* checks = nullptr;
    std::size_t lineInHand = 0;
    std::size_t nextToQueue = 0;  // the first line not yet considered for fetching ahead
    std::map<std::size_t, FetchedAhead> ahead;  // by line
    // The folder checks of the entries fetched ahead and of those in their turn.
    FolderMemo aheadFolders;
    FolderMemo turnFolders;
};

// A size field is compared as text: "016" is not 16.
bool lengthMatches(const std::string& field, std::int64_t lengthBytes) {
    return std::to_string(lengthBytes) == field;
}

void setStatusText(const std::string& text) {
    setDialogItemText(dialogWindow, STATUS_TEXT_ID, text.c_str());
}

// Where the worker writes the body of a stale entry, and its validator.
std::string scratchPathFor(const std::string& name) {
    return entryScratchPath(name, DOWNLOAD_SCRATCH_SUFFIX);
}
std::string validatorPathFor(const std::string& name) {
    return entryScratchPath(name, DOWNLOAD_VALIDATOR_SUFFIX);
}

std::int64_t streamBound(const ManifestEntry& entry) {
    return std::max<std::int64_t>(parseManifestLength(entry[1]), 0);
}

// Whether the entry's body is kept in memory; its scratch names then stay empty.
// A file without a name has none: its transfer fails at the file, as ever.
bool bodyInMemory(const ManifestEntry& entry) {
    return !entry[0].empty() && streamBound(entry) <= MEMORY_BODY_MAX_BYTES;
}

// The whole body of a stale entry into its scratch file, resumed from a part
// left there with its validator; a small one into memory.
TransferRequest entryRequest(const ManifestEntry& entry) {
    const std::string& name = entry[0];
    TransferRequest request;
    request.url = transferUrl(name);
    request.downloadPath = scratchPathFor(name);
    request.validatorPath = validatorPathFor(name);
    request.bodyLimitBytes = streamBound(entry);
    request.bodyInMemory = bodyInMemory(entry);
    request.name = name;
    return request;
}

// Windows finds one file by names of either case: two such entries must not
// share a scratch file, nor a folder be taken for another's.
bool liesIn(const std::string& name, const std::string& folder) {
    return name.size() > folder.size() &&
           sameNameIgnoringCase(std::string_view(name).substr(0, folder.size()), folder) &&
           (name[folder.size()] == '/' || name[folder.size()] == '\\');
}

// A later entry fetched ahead whose file lies in folder.
FetchedAhead* fetchedAheadIn(RunState& state, const std::string& folder) {
    for (auto& [line, fetched] : state.ahead) {
        if (fetched.id != 0 && liesIn(fetched.name, folder)) {
            return &fetched;
        }
    }
    return nullptr;
}

// The folders made for a file stay only while they hold something (a part
// kept for a resume), innermost first; one that a later entry fetched ahead
// needs is left to that entry's turn, with those around it.
void removeMadeFolders(RunState& state, const std::vector<std::string>& madeFolders) {
    for (std::size_t i = madeFolders.size(); i-- > 0;) {
        if (FetchedAhead* heir = fetchedAheadIn(state, madeFolders[i])) {
            for (std::size_t outer = 0; outer <= i; ++outer) {
                if (std::find(heir->madeFolders.begin(), heir->madeFolders.end(),
                              madeFolders[outer]) == heir->madeFolders.end()) {
                    heir->madeFolders.push_back(madeFolders[outer]);
                }
            }
            std::sort(
                heir->madeFolders.begin(), heir->madeFolders.end(),
                [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
            return;
        }
        if (!removeEmptyFolder(madeFolders[i].c_str())) {
            return;
        }
    }
}

// An entry fetched ahead whose turn does not use its transfer.
void releaseFetchedAhead(RunState& state, FetchedAhead& fetched) {
    if (!fetched.held) {
        return;
    }
    if (fetched.id != 0) {
        dropTransfer(fetched.id);
    }
    if (fetched.indexId != 0) {
        dropTransfer(fetched.indexId);
    }
    const std::vector<std::string> madeFolders = std::move(fetched.madeFolders);
    fetched = FetchedAhead{};
    removeMadeFolders(state, madeFolders);
}

FetchedAhead takeFetchedAhead(RunState& state, std::size_t line) {
    FetchedAhead fetched;
    auto found = state.ahead.find(line);
    if (found != state.ahead.end()) {
        fetched = std::move(found->second);
        state.ahead.erase(found);
    }
    return fetched;
}

// Whether an entry before line, from the one in hand on, names the same file:
// the later one's check and transfer wait for its turn (one scratch file each).
bool namedBefore(const RunState& state, std::size_t line, const std::string& name) {
    for (std::size_t earlier = state.lineInHand; earlier < line; ++earlier) {
        const std::string_view text = state.lines->text(earlier);
        const std::string_view earlierName = text.substr(0, text.find(','));
        if (sameNameIgnoringCase(earlierName, name)) {
            return true;
        }
    }
    return false;
}

// What clearing one of an entry's scratch names did: the log line of a planted
// thing removed (empty: none), and the length of the regular file left there (-1: none).
struct ScratchCleared {
    std::string removedLine;
    std::int64_t keptBytes = -1;
};

// Removes what is planted at one of an entry's scratch names, in one look;
// with leftover (a body kept in memory, never resumed), a file of an earlier
// run there goes too.
ScratchCleared clearScratchName(const std::string& path, bool leftover) {
    ScratchCleared cleared;
    std::int64_t fileBytes = -1;
    const Planted removed = removePlanted(path.c_str(), &fileBytes);
    if (removed != Planted::NOTHING) {
        cleared.removedLine = plantedRemovedText(removed, path);
    }
    if (leftover && fileBytes >= 0) {
        removeFile(path.c_str());
    } else {
        cleared.keptBytes = fileBytes;
    }
    return cleared;
}

// Whether the entry's piece index is fetched to inflate its body side by side:
// a body kept in memory is inflated whole.
bool indexWanted(const ManifestEntry& entry) {
    return indexHelpsInflate(entry) && !bodyInMemory(entry);
}

// Whether the last folder check found name's own folder whole: nothing to make then.
bool folderFoundWhole(const FolderMemo& memo, const std::string& name) {
    const std::size_t last = name.rfind('/');
    return !memo.folder.empty() && last == memo.folder.size() &&
           name.compare(0, last, memo.folder) == 0;
}

// Queues the transfer of a later line found stale by the check ahead, when its
// turn will fetch it whole: an entry the run takes (fields, name, hash, no
// folder link), with no piece update to try first, and no entry of its name
// before it. What its turn would log is kept for its turn.
void fetchAhead(RunState& state, std::size_t line) {
    std::string text(state.lines->text(line));
    ManifestEntry entry = splitManifestLine(text, MANIFEST_FIELDS_USED);
    if (!entryHasFields(entry, ENTRY_FIELDS)) {
        return;
    }
    const std::string& name = entry[0];
    if (name.empty() || entryNameRefusal(name) != nullptr ||
        (signaturesRequired() && !entryHasSha256(entry)) ||
        folderLinkRefusal(name.c_str(), &state.aheadFolders) != nullptr ||
        namedBefore(state, line, name)) {
        return;
    }
    const std::string validatorPath = validatorPathFor(name);
    const bool piecesFirst = piecesMayBeTried(entry);
    // No part of a body kept in memory is ever resumed: what an earlier run
    // left at its scratch names goes.
    const bool inMemory = bodyInMemory(entry);
    // A piece update is tried in its turn unless a part waits for a resume;
    // without one to try, the look that clears the validator's name reads its length too.
    std::int64_t validatorBytes =
        piecesFirst && !inMemory ? regularFileLength(validatorPath.c_str()) : -1;
    if (validatorBytes < 0 && piecesFirst) {
        return;
    }
    FetchedAhead fetched;
    fetched.held = true;
    fetched.name = name;
    const bool withIndex = indexWanted(entry);
    const TransferRequest index = withIndex ? indexRequest(entry) : TransferRequest{};
    const std::string downloadPath = scratchPathFor(name);
    for (const std::string* path : {&downloadPath, &validatorPath, &index.downloadPath}) {
        if (path->empty()) {
            continue;
        }
        ScratchCleared cleared = clearScratchName(*path, inMemory);
        if (!cleared.removedLine.empty()) {
            fetched.removedLines.push_back(std::move(cleared.removedLine));
        }
        if (path == &validatorPath && !piecesFirst) {
            validatorBytes = cleared.keptBytes;
        }
    }
    // A part kept for a resume is continued, never rebuilt from pieces.
    const bool partWaiting = validatorBytes > 0;
    if (partWaiting || !piecesFirst) {
        // A failure shows up in its turn: the scratch file cannot be created.
        // The folder check has just found the file's folder, when it is there.
        if (!folderFoundWhole(state.aheadFolders, name)) {
            createParentFolders(name.c_str(), &fetched.madeFolders);
        }
        // The index first: it is small, and wanted as soon as the body is there.
        if (withIndex) {
            fetched.indexId = queueTransfer(index);
        }
        fetched.id = queueTransfer(entryRequest(entry));
    }
    state.ahead.emplace(line, std::move(fetched));
}

// Queues the transfers of the stale lines the checks ahead have found so far,
// in the manifest's order.
void queueAhead(RunState& state) {
    if (state.checks == nullptr || state.stopped) {
        return;
    }
    state.nextToQueue = std::max(state.nextToQueue, state.lineInHand + 1);
    while (state.ahead.size() < MAX_FETCHES_AHEAD && state.nextToQueue < state.lines->size()) {
        const std::size_t line = state.nextToQueue;
        const LocalLook* look = nullptr;
        if (!state.checks->readyLook(line, look)) {
            return;
        }
        ++state.nextToQueue;
        if (look == nullptr || look->matches) {
            continue;
        }
        if (state.checks->placedSinceLook(line)) {
            std::string text(state.lines->text(line));
            if (!localLookHolds(splitManifestLine(text, 1)[0], *look)) {
                continue;  // its turn looks again
            }
        }
        fetchAhead(state, line);
    }
}

// The transfer of one entry, shown: what was queued ahead, else queued now;
// while it runs, the run queues what the checks ahead find.
TransferOutcome awaitTransfer(RunState& state, TransferId id) {
    showTransfer(id);
    while (!transferEnded(id, QUEUE_AHEAD_EVERY_MS)) {
        queueAhead(state);
    }
    TransferOutcome outcome = finishTransfer(id);
    logServerStall();
    return outcome;
}

// The entry's transfer: after a broken connection that left a part to
// continue, a few more tries, each asking for the rest.
TransferOutcome fetchEntry(RunState& state, const ManifestEntry& entry, TransferId queued) {
    const TransferRequest request = entryRequest(entry);
    TransferOutcome outcome = awaitTransfer(state, queued != 0 ? queued : queueTransfer(request));
    for (unsigned attempt = 1;; ++attempt) {
        const bool another = (outcome.partKept && outcome.connectionLost) || outcome.resumeRefused;
        if (!another || outcome.stopped || attempt >= MAX_TRANSFER_TRIES) {
            return outcome;
        }
        sleepMilliseconds(RETRY_PAUSE_MS * attempt);
        outcome = awaitTransfer(state, queueTransfer(request));
    }
}

// Where a stale entry's body is: its scratch file, or memory.
struct Download {
    std::string path;                   // the scratch file (a copy's scratch name too)
    const std::string* body = nullptr;  // the body kept in memory; nullptr: in the file
};

// Inflates the download into "temp". True when the inflated bytes may be put
// in place; otherwise the reason is logged.
bool inflateDownload(RunState& state, const ManifestEntry& entry, const Download& download,
                     TransferId index) {
    const std::string& name = entry[0];
    const std::string& downloadPath = download.path;
    // Whatever else stands there (a folder, a link) is not written through;
    // the engine's open never follows a link either, so a name just renamed
    // away needs no delete.
    if (!state.tempIsSpentDownload && !state.tempRenamedAway) {
        removeFile(INFLATE_TARGET);
    }
    state.tempIsSpentDownload = false;
    state.tempRenamedAway = false;
    // A stream that inflates past the entry's size is stopped there: a small
    // download must not fill the disk.
    const std::int64_t sizeBytes = std::max<std::int64_t>(parseManifestLength(entry[2]), 0);
    // Each piece of a side-by-side inflation is proven on the way, by its
    // CRC-32, and the pieces add up to the entry's size and CRC-32.
    if (index != 0 && download.body == nullptr &&
        inflateWithIndex(entry, index, downloadPath, INFLATE_TARGET)) {
        return !signaturesRequired() || inflatedSha256Matches(entry, INFLATE_TARGET);
    }
    // The bytes are digested as "temp" takes them, not read back.
    int result = 0;
    if (download.body == nullptr) {
        result =
            updateEngine.inflateFile(downloadPath.c_str(), INFLATE_TARGET, sizeBytes, updateCrc32);
    } else {
        const auto* bytes = reinterpret_cast<const unsigned char*>(download.body->data());
        result = updateEngine.inflateBytes(bytes, download.body->size(), INFLATE_TARGET, sizeBytes,
                                           updateCrc32);
    }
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
    const FileDigest written{updateEngine.outputBytes(), updateEngine.outputDigest()};
    switch (checkInflatedDigest(entry, written)) {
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
void keepSpentDownload(RunState& state, const std::string& downloadPath, bool setAside,
                       bool placed) {
    if (!setAside) {
        removeFile(downloadPath.c_str());
        return;
    }
    state.tempIsSpentDownload = placed && std::rename(SPENT_DOWNLOAD, INFLATE_TARGET) == 0;
    if (!state.tempIsSpentDownload) {
        removeFile(SPENT_DOWNLOAD);
    }
}

// A file of this run is in place: its bytes begin their way to the disk in
// the background, for the run's one flush at the end to be short.
void notePlaced(RunState& state, const ManifestEntry& entry) {
    state.filesReplaced = true;
    writeBehind(entry[0], std::max<std::int64_t>(parseManifestLength(entry[2]), 0));
    if (state.checks != nullptr) {
        state.checks->notePlaced();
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
// run's bound on them. With leftover, a file of an earlier run there goes too.
void removePlantedForEntry(const std::string& path, bool leftover = false) {
    const ScratchCleared cleared = clearScratchName(path, leftover);
    if (!cleared.removedLine.empty()) {
        logEntryLine(cleared.removedLine);
    }
}

// A part kept for a resume: logged, and the file in place stays. Whether it was one.
bool keepPart(const ManifestEntry& entry, const TransferOutcome& outcome) {
    const std::string& name = entry[0];
    // A cut part stays for the next run, which asks only for the rest; it is
    // no stream to inflate yet, and the file in place is kept.
    if (!outcome.partKept) {
        return false;
    }
    logForEntry("Invalid Pre-Decompression Size", name);
    if (!fileSizeMatches(entry[2], name)) {
        logForEntry("Invalid Post-Decompression Size", name);
    }
    return true;
}

// What else the transfer left, judged before anything is inflated: a file
// refused (the box and the log say why), an answer refused or a body past its
// bound (removed unread). The body's length; -1 for none.
std::int64_t judgeDownload(const ManifestEntry& entry, const TransferOutcome& outcome,
                           const std::string& downloadPath) {
    const std::string& name = entry[0];
    if (outcome.fileRefused) {
        // A folder of that name, a read-only folder, a name too long: the player is told.
        showFileInUseMessage(outcome.writeFailure);
        logForEntry(("Cannot write the file (" + outcome.failure + ")").c_str(), name);
    }
    // A body cut off at the entry's size would pass the size check, and a part
    // of the file (a 206 not asked for) might inflate: both refused unread.
    const bool refused = outcome.answerRefused;
    if (refused) {
        logForEntry(("Refused answer (" + outcome.failure + ")").c_str(), name);
    }
    const bool unread = outcome.bodyLimitPassed || refused;
    if (unread) {
        removeFile(downloadPath.c_str());
    }
    // A whole body's length is the worker's count; anything else is looked at.
    std::int64_t downloadLength = outcome.fileBytes;
    if (unread) {
        downloadLength = -1;
    } else if (downloadLength < 0) {
        downloadLength = regularFileLength(downloadPath.c_str());
    }
    if (unread || !lengthMatches(entry[1], downloadLength)) {
        logForEntry("Invalid Pre-Decompression Size", name);
    }
    return downloadLength;
}

// Why a body kept in memory could not be put in place at name. Windows calls
// a folder that takes no new file "access denied" at the rename, as it does
// a file the game holds open; a new file at the entry's scratch name, which
// a body fetched into a file would have met first, tells them apart.
WriteError whyNotReplaced(const std::string& name, const std::string& scratchPath) {
    WriteError failure = lastReplaceFailure(name);
    if (failure.failure != WriteFailure::IN_USE) {
        return failure;
    }
    std::FILE* probe = openScratchFile(scratchPath.c_str(), ScratchMode::CREATE);
    if (probe == nullptr) {
        return lastOpenFailure(scratchPath);
    }
    std::fclose(probe);
    removeFile(scratchPath.c_str());
    return failure;
}

// Puts the inflated "temp" in place by the one rename; the player is told when
// it cannot be. Whether it is in place.
bool placeInflated(RunState& state, const ManifestEntry& entry, const Download& download) {
    const std::string& name = entry[0];
    const std::string& downloadPath = download.path;
    bool placed = false;
    WriteError replaceFailure;
    if (download.body != nullptr) {
        // No download file to dispose of: "temp" goes in place, and the next
        // inflation makes a new one. The scratch name serves a copy to another
        // file system.
        placed = replaceFile(INFLATE_TARGET, name.c_str(), downloadPath.c_str());
        if (!placed) {
            replaceFailure = whyNotReplaced(name, downloadPath);
        }
        state.tempRenamedAway = placed;
    } else if (swapFiles(INFLATE_TARGET, downloadPath.c_str())) {
        // Where the file system swaps two names in one step, "temp" takes the
        // spent download and the download's name the inflated bytes, which one
        // rename then puts in place: a rename less per file. A kill between the
        // two leaves a scratch file beside an old file, as a cut transfer does.
        placed = replaceFile(downloadPath.c_str(), name.c_str());
        if (!placed) {
            replaceFailure = lastReplaceFailure(name);
            removeFile(downloadPath.c_str());
        }
        state.tempIsSpentDownload = placed;
    } else {
        // Another file system under the game folder (a linked folder) cannot
        // take it; it is then removed.
        const bool setAside = std::rename(downloadPath.c_str(), SPENT_DOWNLOAD) == 0;
        // The spent download's name is the scratch beside the target that a copy
        // to another file system needs.
        placed = replaceFile(INFLATE_TARGET, name.c_str(), downloadPath.c_str());
        if (!placed) {
            replaceFailure = lastReplaceFailure(name);
        }
        keepSpentDownload(state, downloadPath, setAside, placed);
    }
    if (!placed) {
        // A folder of that name, a read-only file or folder, the running game.
        showFileInUseMessage(replaceFailure.failure);
        logForEntry(("Cannot write the file (" + replaceFailure.words + ")").c_str(), name);
    } else {
        notePlaced(state, entry);
    }
    return placed;
}

// One transfer of a stale entry into its scratch file (the one queued ahead,
// when given), then the inflation and the replacement, each failure logged.
// True when the body was resumed from a part and the inflation or the check
// refused it: an old part may have been joined to the rest of a file that
// changed under the same validator, so unless this was the last try the
// caller fetches it whole; the entry's last check is then left to that fetch.
bool fetchAndPlace(RunState& state, const ManifestEntry& entry, TransferId queued, TransferId index,
                   bool lastTry) {
    const std::string& name = entry[0];
    const std::string downloadPath = scratchPathFor(name);
    // Whatever ends this entry early, its index is not left behind.
    struct IndexHeld {
        TransferId id;
        ~IndexHeld() {
            if (id != 0) {
                dropTransfer(id);
            }
        }
    } indexHeld{index};
    // A scratch file left by a cut transfer (or a kill -9) is the transfer's
    // to judge: continued when its validator is beside it, else replaced.
    const TransferOutcome outcome = fetchEntry(state, entry, queued);
    if (outcome.stopped) {
        state.stopped = true;  // nothing of it is used
        return false;
    }
    if (keepPart(entry, outcome)) {
        return false;
    }
    const std::int64_t downloadLength = judgeDownload(entry, outcome, downloadPath);
    // No download at all (the name cannot be created, refused): nothing to inflate.
    const bool downloaded = downloadLength >= 0;
    if (downloaded) {
        indexHeld.id = 0;  // the inflation takes it
    }
    const bool inMemory = bodyInMemory(entry);
    const Download download{downloadPath, inMemory ? &outcome.body : nullptr};
    const bool accepted = downloaded && inflateDownload(state, entry, download, index);
    if (downloaded && !accepted && outcome.resumed && !lastTry) {
        removeFile(INFLATE_TARGET);
        removeFile(validatorPathFor(name).c_str());
        removeFile(downloadPath.c_str());
        return true;
    }
    const bool placed = accepted && placeInflated(state, entry, download);
    if (downloaded && !accepted && !inMemory) {
        removeFile(downloadPath.c_str());
    }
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

// A stale entry brought up to date from its piece index, when it has one and
// no part waits for a resume. Whether that was done (or left to a whole fetch).
bool updatedFromPieces(RunState& state, const ManifestEntry& entry) {
    const std::string& name = entry[0];
    // A part kept for a resume is continued, not rebuilt from pieces: that
    // try would reuse (and so delete) the same scratch file.
    const bool partWaiting = !name.empty() && regularFileLength(validatorPathFor(name).c_str()) > 0;
    if (partWaiting || !updateFromPieces(entry)) {
        return false;
    }
    notePlaced(state, entry);
    if (!fileSizeMatches(entry[2], name)) {
        logForEntry("Invalid Post-Decompression Size", name);
    }
    return true;
}

// The update of a stale entry (at least four fields, an accepted name), its
// body fetched ahead when it was queued so.
void updateStaleEntry(RunState& state, const ManifestEntry& entry, FetchedAhead& fetched) {
    const std::string& name = entry[0];
    if (const char* refusal = folderLinkRefusal(name.c_str(), &state.turnFolders);
        refusal != nullptr) {
        releaseFetchedAhead(state, fetched);
        logForEntry((std::string("Refused file name (") + refusal + ")").c_str(), name);
        return;
    }
    showTransferStatus(dialogWindow, name, 0);
    for (const std::string& line : fetched.removedLines) {
        logEntryLine(line);
    }
    // Fetched ahead, its scratch names were cleared before its transfer was queued.
    // No part of a body kept in memory is resumed: a part left there goes.
    if (!name.empty() && !fetched.held) {
        const bool inMemory = bodyInMemory(entry);
        removePlantedForEntry(scratchPathFor(name), inMemory);
        removePlantedForEntry(validatorPathFor(name), inMemory);
    }
    const TransferId queued = fetched.id;
    TransferId index = fetched.indexId;
    if (queued == 0 && updatedFromPieces(state, entry)) {
        return;
    }
    std::vector<std::string> madeFolders = std::move(fetched.madeFolders);
    fetched = FetchedAhead{};
    if (queued == 0 && !name.empty()) {
        // A failure shows up as the transfer's: the scratch file cannot be created.
        createParentFolders(name.c_str(), &madeFolders);
        // After a piece update's try the index was fetched once already.
        if (indexWanted(entry) && !piecesMayBeTried(entry)) {
            const TransferRequest request = indexRequest(entry);
            removePlantedForEntry(request.downloadPath);
            index = queueTransfer(request);
        }
    }
    // A resumed body refused once is fetched whole once, in this run.
    if (fetchAndPlace(state, entry, queued, index, false) && !state.stopped) {
        fetchAndPlace(state, entry, 0, 0, true);
    }
    removeMadeFolders(state, madeFolders);
}

// The entry's local check in its turn: the look taken ahead when nothing put
// in place since may have changed what it saw, else a look now.
bool entryUpToDate(RunState& state, std::size_t line, const ManifestEntry& entry,
                   const LocalLook* look) {
    const std::string& name = entry[0];
    if (look != nullptr && (!state.checks->placedSinceLook(line) || localLookHolds(name, *look))) {
        return acceptLocalLook(name, *look);
    }
    return localFileMatches(entry);
}

// One entry, with currentFile set to its name: refuses a short line or an
// unsafe name (log entry, nothing touched), leaves an up-to-date file alone,
// and updates a stale one.
void handleEntry(RunState& state, std::size_t line, const ManifestEntry& entry,
                 const LocalLook* look, FetchedAhead& fetched) {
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
    if (entryUpToDate(state, line, entry, look)) {
        return;
    }
    updateStaleEntry(state, entry, fetched);
}

// Every line of the manifest in its order, each entry done before the next;
// the checks and the transfers of later entries start meanwhile.
void walkManifest(RunState& state, const ManifestLines& lines) {
    CheckAhead checks(lines);
    state.lines = &lines;
    state.checks = &checks;
    for (std::size_t line = 0; line < lines.size() && !state.stopped; ++line) {
        const LocalLook* look = checks.lookFor(line);
        currentFile.assign(lines.text(line));
        ManifestEntry entry = splitManifestLine(currentFile, MANIFEST_FIELDS_USED);
        currentFile = entry[0];
        FetchedAhead fetched = takeFetchedAhead(state, line);
        state.lineInHand = line;
        if (lines.cut(line)) {
            logForEntry("Invalid manifest line", entry[0]);
        } else {
            queueAhead(state);
            handleEntry(state, line, entry, look, fetched);
        }
        releaseFetchedAhead(state, fetched);
    }
    // Left by a closed window: nothing more is fetched.
    while (!state.ahead.empty()) {
        FetchedAhead fetched = takeFetchedAhead(state, state.ahead.begin()->first);
        releaseFetchedAhead(state, fetched);
    }
    state.checks = nullptr;
    state.lines = nullptr;
}

void processManifestWith(RunState& state) {
    // Neither a folder of that name (it opens on POSIX, and reads as nothing) nor a link.
    UniqueFile manifest(openScratchFile(MANIFEST_NAME, ScratchMode::READ));
    if (manifest == nullptr) {
        logMessage("Unable to open update.dat");
        return;
    }
    if (signaturesRequired() && !acceptManifest(manifest.get())) {
        return;  // nothing is updated; the game starts as it is
    }
    const std::int64_t manifestBytes = regularFileLength(MANIFEST_NAME);
    ManifestLines lines;
    {
        ManifestReader reader(manifest.get(), MANIFEST_LINE_LIMIT);
        lines.readAll(reader, static_cast<std::size_t>(std::max<std::int64_t>(manifestBytes, 0)));
    }
    manifest.reset();
    beginRecordedCheck(manifestBytes);
    walkManifest(state, lines);
    // The spent download goes before the record's flush and write: a kill
    // meanwhile must not leave a "temp" that a start with nothing stale keeps.
    if (state.tempIsSpentDownload) {
        removeFile(INFLATE_TARGET);
        state.tempIsSpentDownload = false;
    }
    endRecordedCheck();
}

}  // namespace

void fetchManifest() {
    removePlantedAndLog(MANIFEST_NAME);
    removeFile(MANIFEST_NAME);
    currentFile = MANIFEST_NAME;
    TransferRequest request;
    request.url = transferUrl(MANIFEST_NAME);
    request.downloadPath = MANIFEST_NAME;  // always fetched whole and afresh: no validator
    request.bodyLimitBytes = buildSettings().manifestLimitBytes;
    request.name = MANIFEST_NAME;
    const TransferOutcome outcome = fetchNow(request);
    logServerStall();
    if (outcome.fileRefused) {
        showFileInUseMessage(outcome.writeFailure);
    }
    // A part of a manifest would look like a release that lost its files.
    if (!outcome.complete) {
        logMessage("Unable to fetch update.dat: " + outcome.failure);
        removeFile(MANIFEST_NAME);
    }
}

void processManifest() {
    RunState state;
    processManifestWith(state);
}

void runUpdate(void* /*argument*/) {
    RunState state;
    startEntryLog();
    startPieceUpdates();
    clearServerStall();  // asked again at every start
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
        processManifestWith(state);
        logServerStall();
    } catch (...) {
        // Out of memory: end as after the last entry; the game still starts.
    }
    if (state.tempIsSpentDownload) {
        removeFile(INFLATE_TARGET);
        state.tempIsSpentDownload = false;
    }
    // The one flush of the run, before the game may start on what it replaced.
    // A start with every file up to date flushes nothing: nothing was written
    // but the manifest, which is fetched afresh next time anyway.
    if (state.filesReplaced) {
        forgetWriteBehind();
        flushFileSystemOf(".");
    }
    // Let go before the dialog ends: the process may end right after it, and
    // the lock file would stay behind.
    lock.release();
    endDialog(dialogWindow, 0);
}
