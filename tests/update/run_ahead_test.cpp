// The run with its checks and transfers ahead of the entry in hand: what the player sees, the log
// and the game folder stay those of one entry after the other, in the manifest's order.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/file_stamp.h"
#include "base/unique_file.h"
#include "download/transfer_state.h"
#include "formats/entry_name.h"
#include "support/fixed_log.h"
#include "support/packed_file.h"
#include "support/served_folder.h"
#include "support/temp_folder.h"
#include "update/check_ahead.h"
#include "update/local_check.h"
#include "update/manifest_lines.h"
#include "update/update_run.h"

namespace {

namespace fs = std::filesystem;

std::string pre(const std::string& name) {
    return "Invalid Pre-Decompression Size:  Error updating " + name;
}
std::string post(const std::string& name) {
    return "Invalid Post-Decompression Size:  Error updating " + name;
}

// The files of the game folder but the run's own bookkeeping, by name.
std::map<std::string, std::string> treeOf(const fs::path& root) {
    std::map<std::string, std::string> tree;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        const std::string name = fs::relative(item.path(), root).generic_string();
        if (item.is_directory()) {
            tree[name + "/"] = "";
        } else if (name != "update.dat" && name != "update.lock" && name != "update.rvk-state" &&
                   name != FIXED_LOG_NAME) {
            tree[name] = readFile(name).value_or("<unreadable>");
        }
    }
    return tree;
}

// One kind of entry of the long manifest: what is served and in place before
// the run, and what the run must log and leave.
enum class Kind {
    MISSING,       // absent, served: fetched and put in place
    OLD,           // an older file in place, served: replaced
    UP_TO_DATE,    // in place as listed: untouched, nothing fetched
    NOT_FOUND,     // an older file in place, a 404: kept, logged
    BAD_CRC,       // an older file in place, a body of other bytes: kept, logged
    REFUSED_NAME,  // a name outside the game folder: nothing touched, logged
    SHORT_LINE,    // three fields: logged
    IN_FOLDERS,    // absent in folders that are not there: made, fetched
    GONE_FOLDERS,  // absent in folders that are not there, a 404: the folders go again
    TWICE,         // listed twice: fetched once, the second finds it up to date
};

struct KindCase {
    const char* label;
    Kind kind;
};

constexpr KindCase KINDS[] = {
    {"Missing", Kind::MISSING},          {"Old", Kind::OLD},
    {"UpToDate", Kind::UP_TO_DATE},      {"NotFound", Kind::NOT_FOUND},
    {"BadCrc", Kind::BAD_CRC},           {"RefusedName", Kind::REFUSED_NAME},
    {"ShortLine", Kind::SHORT_LINE},     {"InFolders", Kind::IN_FOLDERS},
    {"GoneFolders", Kind::GONE_FOLDERS}, {"Twice", Kind::TWICE},
};

class RunAheadTest : public ServedUpdateTest {};

// Far more entries than are checked ahead at the start, every kind among them
// many times over: the log, the status texts, the requests and the tree are
// what each entry alone gives, one after the other.
TEST_F(RunAheadTest, ManyEntriesGiveTheLogAndTreeOfOneEntryAfterTheOther) {
    constexpr unsigned ROUNDS = 30;  // 300 entries
    std::vector<std::string> manifest;
    std::vector<std::string> expectedLog;
    std::vector<std::string> expectedTexts;
    std::multiset<std::string> expectedRequests;
    std::map<std::string, std::string> expectedTree;
    unsigned seed = 1;
    for (unsigned round = 0; round < ROUNDS; ++round) {
        for (const KindCase& c : KINDS) {
            const std::string name = std::string(c.label) + std::to_string(round) + ".pak";
            // Small files: no piece index is asked for.
            const PackedFile file = packFile(name, noiseBytes(1000 + seed * 7 % 3000, seed));
            const std::string old = "old " + std::to_string(seed);
            ++seed;
            switch (c.kind) {
                case Kind::MISSING:
                case Kind::OLD:
                    if (c.kind == Kind::OLD) {
                        writeFile(name, old);
                    }
                    publish(file);
                    manifest.push_back(file.line);
                    expectedTexts.push_back("Updating " + name + " - 0%");
                    expectedRequests.insert(name);
                    expectedTree[name] = file.plain;
                    break;
                case Kind::UP_TO_DATE:
                    writeFile(name, file.plain);
                    publish(file);
                    manifest.push_back(file.line);
                    expectedTree[name] = file.plain;
                    break;
                case Kind::NOT_FOUND:
                    writeFile(name, old);
                    server.setFault(name, ServeFault::withStatus(404));
                    manifest.push_back(file.line);
                    expectedTexts.push_back("Updating " + name + " - 0%");
                    expectedRequests.insert(name);
                    expectedLog.insert(
                        expectedLog.end(),
                        {pre(name), "Invalid Compressed Data:  Error updating " + name,
                         post(name)});
                    expectedTree[name] = old;
                    break;
                case Kind::BAD_CRC: {
                    writeFile(name, old);
                    std::string other = file.plain;
                    other[10] = static_cast<char>(other[10] ^ 0x55);
                    const std::string stream = zlibCompress(other);
                    server.setFile(name, stream);
                    manifest.push_back(name + "," + std::to_string(stream.size()) + "," +
                                       std::to_string(file.plain.size()) + "," +
                                       std::to_string(signedCrc32(file.plain)));
                    expectedTexts.push_back("Updating " + name + " - 0%");
                    expectedRequests.insert(name);
                    expectedLog.push_back("Invalid CRC-32:  Error updating " + name);
                    expectedTree[name] = old;
                    break;
                }
                case Kind::REFUSED_NAME: {
                    const std::string outside = "../" + name;
                    manifest.push_back(outside + ",1,2,3");
                    expectedLog.push_back(std::string("Refused file name (") +
                                          entryNameRefusal(outside) + "):  Error updating " +
                                          outside);
                    break;
                }
                case Kind::SHORT_LINE:
                    manifest.push_back(name + ",1,2");
                    expectedLog.push_back("Invalid manifest line:  Error updating " + name);
                    break;
                case Kind::IN_FOLDERS:
                case Kind::GONE_FOLDERS: {
                    const std::string folder = std::string(c.label) + std::to_string(round);
                    const PackedFile inner = packFile(folder + "/inner/" + name, file.plain);
                    manifest.push_back(inner.line);
                    expectedTexts.push_back("Updating " + inner.name + " - 0%");
                    expectedRequests.insert(inner.name);
                    if (c.kind == Kind::IN_FOLDERS) {
                        publish(inner);
                        expectedTree[folder + "/"] = "";
                        expectedTree[folder + "/inner/"] = "";
                        expectedTree[inner.name] = inner.plain;
                    } else {
                        server.setFault(inner.name, ServeFault::withStatus(404));
                        expectedLog.insert(
                            expectedLog.end(),
                            {pre(inner.name),
                             "Invalid Compressed Data:  Error updating " + inner.name,
                             post(inner.name)});
                    }
                    break;
                }
                case Kind::TWICE:
                    publish(file);
                    manifest.push_back(file.line);
                    manifest.push_back(file.line);
                    expectedTexts.push_back("Updating " + name + " - 0%");
                    expectedRequests.insert(name);
                    expectedTree[name] = file.plain;
                    break;
            }
        }
    }
    setManifest(manifest);
    expectedRequests.insert("update.dat");

    runUpdate(nullptr);

    EXPECT_EQ(fixedLogEntries(), expectedLog);
    std::vector<std::string> entryTexts;
    for (const std::string& text : dialog.statusTexts()) {
        // The manifest's own transfer shows its progress too.
        if (text.size() > 5 && text.compare(text.size() - 5, 5, " - 0%") == 0 &&
            text != "Updating update.dat - 0%") {
            entryTexts.push_back(text);
        }
    }
    EXPECT_EQ(entryTexts, expectedTexts);
    std::multiset<std::string> requests;
    for (const std::string& path : server.requests()) {
        requests.insert(path.substr(std::string("/updates/").size()));
    }
    EXPECT_EQ(requests, expectedRequests);
    EXPECT_EQ(treeOf(fs::current_path()), expectedTree);
    EXPECT_TRUE(dialog.ended());
}

// The checks made ahead, taken in the manifest's order, find what the run's
// own check finds one file after the other, and leave the same record, on a
// tree where the record vouches for some files, others changed since, and
// others were written in the same moment as the record (the racy case).
std::int64_t fixedNowNs = 0;
std::int64_t fixedNow() {
    return fixedNowNs;
}

class CheckAheadTest : public ::testing::Test {
  protected:
    void TearDown() override { setCheckRecordClock(nullptr); }
    TempFolder folder;
};

TEST_F(CheckAheadTest, FindsTheSameStaleFilesAndRecordAsTheCheckInTurn) {
    constexpr unsigned FILES = 600;  // more than MAX_CHECKS_AHEAD / 2, fewer than the window
    std::string manifestText;
    std::vector<PackedFile> files;
    for (unsigned i = 0; i < FILES; ++i) {
        // Appended in place: GCC 12 warns of impossible overlaps (-Wrestrict) in an inlined
        // chain of operator+ at -O2.
        std::string name = "f";
        name.append(std::to_string(i % 7)).append("/").append(std::to_string(i)).append(".dat");
        files.push_back(packFile(name, noiseBytes(200 + i * 37 % 5000, i)));
        writeFile(name, files.back().plain);
        manifestText += files.back().line + "\n";
    }
    writeFile("update.dat", manifestText);
    ManifestLines lines;
    {
        UniqueFile manifest(std::fopen("update.dat", "rb"));
        ASSERT_NE(manifest, nullptr);
        ManifestReader reader(manifest.get());
        lines.readAll(reader, manifestText.size());
    }
    ASSERT_EQ(lines.size(), FILES);

    const std::string recordName(CHECK_RECORD_FILE);
    // A record taken within the clock's granularity of the files' last
    // change vouches for none of them (racy); one taken well after, for all.
    const std::int64_t writtenNs = fileClockNowNs();
    std::map<std::int64_t, std::string> records;
    for (const std::int64_t takenNs : {writtenNs + 1000000000LL, writtenNs + 10000000000LL}) {
        fixedNowNs = takenNs;
        setCheckRecordClock(fixedNow);
        beginRecordedCheck(static_cast<std::int64_t>(manifestText.size()));
        for (unsigned i = 0; i < FILES; ++i) {
            currentFile.assign(lines.text(i));
            ASSERT_TRUE(localFileMatches(splitManifestLine(currentFile, MANIFEST_FIELDS_USED))) << i;
        }
        endRecordedCheck();
        const auto bytes = readFile(recordName);
        ASSERT_TRUE(bytes);
        records[takenNs] = *bytes;
    }

    // Stale ones of the same length or another, some missing; some only touched.
    for (unsigned i = 0; i < FILES; i += 5) {
        std::string bytes = files[i].plain;
        switch (i / 5 % 4) {
            case 0:
                bytes[0] = static_cast<char>(bytes[0] ^ 1);
                writeFile(files[i].name, bytes);
                break;
            case 1:
                writeFile(files[i].name, bytes + "x");
                break;
            case 2:
                fs::remove(files[i].name);
                break;
            case 3:
                writeFile(files[i].name, bytes);  // the same bytes, a new stamp
                break;
        }
    }

    struct Pass {
        std::vector<bool> matches;
        std::optional<std::string> record;
    };
    auto check = [&](const std::string& loaded, bool ahead) {
        writeFile(recordName, loaded);
        Pass pass;
        beginRecordedCheck(static_cast<std::int64_t>(manifestText.size()));
        {
            CheckAhead checks(lines);
            for (unsigned i = 0; i < FILES; ++i) {
                const LocalLook* look = ahead ? checks.lookFor(i) : nullptr;
                currentFile.assign(lines.text(i));
                const ManifestEntry entry = splitManifestLine(currentFile, MANIFEST_FIELDS_USED);
                pass.matches.push_back(look != nullptr ? acceptLocalLook(entry[0], *look)
                                                       : localFileMatches(entry));
            }
        }
        endRecordedCheck();
        pass.record = readFile(recordName);
        return pass;
    };
    for (const auto& [takenNs, loaded] : records) {
        fixedNowNs = takenNs + 500000000LL;
        const Pass inTurn = check(loaded, false);
        const Pass ahead = check(loaded, true);
        EXPECT_EQ(ahead.matches, inTurn.matches) << takenNs - writtenNs;
        EXPECT_EQ(ahead.record, inTurn.record) << takenNs - writtenNs;
        unsigned stale = 0;
        for (unsigned i = 0; i < FILES; ++i) {
            stale += inTurn.matches[i] ? 0 : 1;
            EXPECT_EQ(inTurn.matches[i], i % 5 != 0 || i / 5 % 4 == 3) << i;
        }
        EXPECT_EQ(stale, FILES / 5 * 3 / 4);
    }
}

}  // namespace
