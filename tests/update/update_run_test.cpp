#include "update/update_run.h"

#include <zlib.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/build_settings.h"
#include "base/thread_start.h"
#include "download/transfer_state.h"
#include "formats/entry_name.h"
#include "log/daily_log.h"
#include "support/fixed_log.h"
#include "support/packed_file.h"
#include "support/served_folder.h"
#include "support/temp_folder.h"
#include "support/test_deadline.h"
#include "support/test_http_server.h"
#include "window/dialog.h"
#include "window/dialog_recording.h"

#ifndef _WIN32
#include "support/unwritable_folder.h"
#include "support/update_child.h"
#endif

namespace {

namespace fs = std::filesystem;

const std::string FILE_IN_USE_TAIL =
    " for writing.  The file is in use.  Please close the game first to prevent this problem.";

std::string pre(const std::string& name) {
    return "Invalid Pre-Decompression Size:  Error updating " + name;
}
std::string post(const std::string& name) {
    return "Invalid Post-Decompression Size:  Error updating " + name;
}

// The file names the status line showed, each once per stretch of texts.
std::vector<std::string> statusNames(const std::vector<std::string>& texts) {
    std::vector<std::string> names;
    for (const std::string& text : texts) {
        std::size_t dash = text.rfind(" - ");
        EXPECT_EQ(text.rfind("Updating ", 0), 0u) << text;
        EXPECT_NE(dash, std::string::npos) << text;
        EXPECT_EQ(text.back(), '%') << text;
        std::string name = text.substr(9, dash - 9);
        if (names.empty() || names.back() != name) {
            names.push_back(name);
        }
    }
    return names;
}

class UpdateRunTest : public ServedUpdateTest {
  protected:
    void run() {
        runUpdate(nullptr);
        EXPECT_TRUE(dialog.ended());
    }
    std::vector<std::string> requestsAfterManifest() {
        auto all = server.requests();
        EXPECT_FALSE(all.empty());
        EXPECT_EQ(all.front(), "/updates/update.dat");
        return {all.begin() + (all.empty() ? 0 : 1), all.end()};
    }
};

// --- the course of a run ---

TEST_F(UpdateRunTest, AllFilesUpToDateTheManifestIsTheOnlyTransfer) {
    PackedFile a = packFile("a.pak", noiseBytes(5000, 1));
    PackedFile b = packFile("data/b.pak", "");
    writeFile(a.name, a.plain);
    writeFile(b.name, b.plain);
    writeFile("temp", "left alone when nothing is stale");
    publish(a);
    publish(b);
    setManifest({a.line, b.line});

    run();
    EXPECT_EQ(server.requests(), std::vector<std::string>{"/updates/update.dat"});
    EXPECT_EQ(statusNames(dialog.statusTexts()), std::vector<std::string>{"update.dat"});
    EXPECT_FALSE(readFile(FIXED_LOG_NAME).has_value());
    EXPECT_TRUE(dialog.messageBoxes().empty());
    EXPECT_EQ(readFile("temp"), "left alone when nothing is stale");
    EXPECT_EQ(listFiles(), (std::vector<std::string>{"a.pak", "data/b.pak", "temp", "update.dat",
                                                     "update.rvk-state"}));
}

TEST_F(UpdateRunTest, ThreeEntriesWhoseMiddleIsUpToDateTwoTransfersInOrder) {
    PackedFile a = packFile("a.pak", noiseBytes(70000, 2));
    PackedFile b = packFile("b.pak", noiseBytes(3000, 3));
    PackedFile c = packFile("c.pak", noiseBytes(40000, 4));
    writeFile(b.name, b.plain);
    writeFile(c.name, "an older c");  // a is absent: a fresh install of it
    writeFile("temp", "stale scratch from some earlier run");
    for (const PackedFile* file : {&a, &b, &c}) {
        publish(*file);
    }
    setManifest({a.line, b.line, c.line});
    auto bTime = fs::last_write_time(b.name);

    run();
    // c's older copy is there: its piece index is looked for first (none is published).
    EXPECT_EQ(requestsAfterManifest(),
              (std::vector<std::string>{"/updates/a.pak", "/updates/c.pak.rvk-pieces",
                                        "/updates/c.pak"}));
    auto texts = dialog.statusTexts();
    EXPECT_EQ(statusNames(texts), (std::vector<std::string>{"update.dat", "a.pak", "c.pak"}));
    // The run's own text opens each file's stretch; each transfer ends at 100%.
    auto first = std::find(texts.begin(), texts.end(), "Updating a.pak - 0%");
    auto firstC = std::find(texts.begin(), texts.end(), "Updating c.pak - 0%");
    EXPECT_NE(first, texts.end());
    EXPECT_NE(firstC, texts.end());
    EXPECT_EQ(*(firstC - 1), "Updating a.pak - 100%");
    EXPECT_EQ(texts.back(), "Updating c.pak - 100%");
    for (long long position : dialog.positions()) {
        EXPECT_GE(position, 0);
        EXPECT_LE(position, 100);
    }
    EXPECT_EQ(dialog.positions().back(), 100);

    EXPECT_EQ(readFile(a.name), a.plain);
    EXPECT_EQ(readFile(b.name), b.plain);
    EXPECT_EQ(fs::last_write_time(b.name), bTime);
    EXPECT_EQ(readFile(c.name), c.plain);
    EXPECT_FALSE(readFile(FIXED_LOG_NAME).has_value());
    // No "temp", no scratch file: only the game's files, the manifest and the
    // record of the check (b matched).
    EXPECT_EQ(listFiles(), (std::vector<std::string>{"a.pak", "b.pak", "c.pak", "update.dat",
                                                     "update.rvk-state"}));
    EXPECT_EQ(dialog.calls().back().kind, DialogCall::END);
}

TEST_F(UpdateRunTest, ARunOnItsOwnThreadEndsTheDialog) {
    PackedFile a = packFile("a.pak", noiseBytes(200000, 5));
    publish(a);
    setManifest({a.line});
    ASSERT_TRUE(startDetachedThread(runUpdate, nullptr));
    for (int waited = 0; waited < 30000 && !dialog.ended(); ++waited) {
        sleepMilliseconds(1);
    }
    ASSERT_TRUE(dialog.ended());
    EXPECT_EQ(readFile(a.name), a.plain);
}

TEST_F(UpdateRunTest, SizeFieldsAreComparedAsTextAndTheFileStillGoesInPlace) {
    PackedFile one = packFile("one.pak", noiseBytes(1000, 6));
    PackedFile two = packFile("two.pak", noiseBytes(2000, 7));
    publish(one);
    publish(two);
    const std::string size1 = std::to_string(one.compressed.size());
    const std::string size2 = std::to_string(two.plain.size());
    setManifest({
        "one.pak,0" + size1 + "," + std::to_string(one.plain.size()) + "," +
            std::to_string(signedCrc32(one.plain)),  // field 1 with a leading zero
        "two.pak," + std::to_string(two.compressed.size()) + ",0" + size2 + "," +
            std::to_string(signedCrc32(two.plain)) + ",ignored fifth field",  // field 2
    });

    run();
    EXPECT_EQ(fixedLogEntries(), (std::vector<std::string>{pre("one.pak"), post("two.pak")}));
    EXPECT_EQ(readFile(one.name), one.plain);
    EXPECT_EQ(readFile(two.name), two.plain);
}

#ifndef _WIN32  // permission bits are POSIX's
// An update changes a file's bytes, never its permissions: the game's
// executable must stay executable after it was replaced.
TEST_F(UpdateRunTest, AReplacedFileKeepsItsPermissions) {
    PackedFile game = packFile("zorbin.exe", "#!/bin/sh\necho new\n");
    PackedFile fresh = packFile("fresh.dat", noiseBytes(100, 3));
    publish(game);
    publish(fresh);
    setManifest({game.line, fresh.line});
    writeFile(game.name, "#!/bin/sh\necho old\n");
    ::chmod(game.name.c_str(), 0750);

    const mode_t mask = ::umask(022);
    run();
    ::umask(mask);
    struct stat status {};
    ASSERT_EQ(::stat(game.name.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0750u);
    EXPECT_EQ(readFile(game.name), game.plain);
    ASSERT_EQ(::stat(fresh.name.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644u) << "a new file gets the usual mode";
}

TEST_F(UpdateRunTest, AFolderThePlayerCannotWriteIsSaidSoInTheBoxAndTheLog) {
    // A small body arrives in memory and is refused where it is put in place;
    // a big one already at its scratch file, and so its length is wrong too.
    struct Case {
        const char* what;
        std::string plain;
        bool lengthLogged;
    };
    const Case cases[] = {
        {"a body kept in memory", "the new a, longer than the old one", false},
        {"a body fetched into a file", noiseBytes(40000, 31), true},
    };
    buildSettings().readPieceIndexes = false;  // the old file is not rebuilt from pieces
    PackedFile good = packFile("good.pak", "fine");
    publish(good);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all("locked");
        fs::remove(FIXED_LOG_NAME);
        fs::remove(good.name);
        dialog.clear();
        PackedFile locked = packFile("locked/a.pak", c.plain);
        publish(locked);
        setManifest({locked.line, good.line});
        writeFile(locked.name, "the old a");
        const UnwritableFolder folder("locked");
        if (!folder.locked()) {
            GTEST_SKIP() << "this file system cannot make a folder immutable for root";
        }

        run();
        auto boxes = dialog.messageBoxes();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text,
                  "Cannot open the file locked/a.pak for writing.  Access to it is denied: the "
                  "file or its folder is read-only for you.");
        EXPECT_EQ(boxes[0].caption, "Updating Error");
        std::vector<std::string> log = {"Cannot write the file (" + folder.words() +
                                        "):  Error updating locked/a.pak"};
        if (c.lengthLogged) {
            log.push_back(pre(locked.name));
        }
        log.push_back(post(locked.name));
        EXPECT_EQ(fixedLogEntries(), log);
        EXPECT_EQ(readFile(locked.name), "the old a");
        EXPECT_EQ(readFile(good.name), good.plain) << "the run goes on";
    }
}

#endif

TEST_F(UpdateRunTest, NamesAreEncodedInTheUrlFoldersAreCreatedAndTwiceListedIsFetchedOnce) {
    PackedFile spaced = packFile("my file.dat", "spaces");
    PackedFile hashed = packFile("a#b.dat", "hash");
    PackedFile nested = packFile("data/maps/a.pak", noiseBytes(9000, 8));
    for (const PackedFile* file : {&spaced, &hashed, &nested}) {
        publish(*file);
    }
    setManifest({spaced.line, hashed.line, nested.line, spaced.line});

    run();
    EXPECT_EQ(requestsAfterManifest(),
              (std::vector<std::string>{"/updates/my%20file.dat", "/updates/a%23b.dat",
                                        "/updates/data/maps/a.pak"}));
    EXPECT_EQ(readFile("my file.dat"), "spaces");
    EXPECT_EQ(readFile("a#b.dat"), "hash");
    EXPECT_EQ(readFile("data/maps/a.pak"), nested.plain);
    EXPECT_FALSE(readFile(FIXED_LOG_NAME).has_value());
    EXPECT_EQ(
        statusNames(dialog.statusTexts()),
        (std::vector<std::string>{"update.dat", "my file.dat", "a#b.dat", "data/maps/a.pak"}));
}

// Every folder under the game folder, relative names in order.
std::vector<std::string> listFolders() {
    std::vector<std::string> folders;
    for (const auto& item : fs::recursive_directory_iterator(".")) {
        if (item.is_directory()) {
            folders.push_back(item.path().lexically_relative(".").generic_string());
        }
    }
    std::sort(folders.begin(), folders.end());
    return folders;
}

// The folders a run makes for a file it could not fetch go again; a folder
// that holds something (a file put in place, a part kept for a resume) or
// that was there before the run stays.
TEST_F(UpdateRunTest, FoldersMadeForAFileThatDidNotComeAreRemovedAndNoOthers) {
    server.setRangeSupport(RangeSupport::full());
    fs::create_directories("before/empty");
    PackedFile placed = packFile("data/maps/placed.pak", noiseBytes(3000, 30));
    PackedFile cut = packFile("cut/part.pak", noiseBytes(90000, 31));
    publish(placed);
    publish(cut);
    server.setFault(cut.name, ServeFault::dropAfter(20000));
    auto missing = [](const std::string& name) {
        return packFile(name, "never served").line;  // not on the server: a 404
    };
    setManifest({
        missing("later/maps/x.dat"),         // both folders made, both removed
        missing("before/empty/y.dat"),       // nothing made: the empty folder stays
        missing("before/new/deeper/z.dat"),  // only what this entry made goes
        placed.line,                         // data and data/maps made and used
        missing("data/maps/other/w.dat"),    // data/maps/other goes, data/maps stays
        cut.line,                            // the part kept for a resume holds its folder
    });

    run();
    EXPECT_EQ(listFolders(),
              (std::vector<std::string>{"before", "before/empty", "cut", "data", "data/maps"}));
    EXPECT_EQ(readFile(placed.name), placed.plain);
    EXPECT_TRUE(readFile("cut/part.pak.rvk-download").has_value());
}

// A small body is kept in memory: no scratch file is made for it, a part an
// earlier run left at its scratch names goes, and a cut that would have kept
// a part asks for the whole body again at once.
TEST_F(UpdateRunTest, ASmallBodyNeedsNoScratchFileAndIsAskedWholeAfterACut) {
    PackedFile small = packFile("data/small.pak", noiseBytes(20000, 41));
    publish(small);
    setManifest({small.line});
    server.setRangeSupport(RangeSupport::full());
    struct Case {
        const char* what;
        bool leftover;
        bool cut;
    };
    const Case cases[] = {
        {"fetched", false, false},
        {"a part of an earlier run at its scratch names", true, false},
        {"cut once", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all("data");
        fs::remove(FIXED_LOG_NAME);
        if (c.leftover) {
            writeFile("data/small.pak.rvk-download", "an old part");
            writeFile("data/small.pak.rvk-validator",
                      TestHttpServer::entityTagOf(small.compressed));
        }
        server.clearFaults();
        if (c.cut) {
            ServeFault fault = ServeFault::dropAfter(5000);
            fault.forRequests = 1;
            server.setFault(small.name, fault);
        }
        server.clearRequests();

        run();
        EXPECT_EQ(readFile(small.name), small.plain);
        EXPECT_FALSE(readFile(FIXED_LOG_NAME).has_value());
        EXPECT_EQ(listFiles(), (std::vector<std::string>{small.name, "update.dat"}));
        std::vector<std::string> heads = server.requestHeads();
        std::erase_if(heads, [](const std::string& head) {
            return head.find("GET /updates/data/small.pak ") == std::string::npos;
        });
        EXPECT_EQ(heads.size(), c.cut ? 2u : 1u);
        for (const std::string& head : heads) {
            EXPECT_EQ(head.find("Range:"), std::string::npos) << head;
        }
    }
}

TEST_F(UpdateRunTest, ABodyWithoutContentLengthIsPutInPlaceWithTheBarAtZero) {
    PackedFile open = packFile("open.pak", noiseBytes(50000, 13));
    publish(open);
    server.setFault(open.name, ServeFault::withoutContentLength());
    setManifest({open.line});

    run();
    EXPECT_EQ(readFile(open.name), open.plain);
    EXPECT_FALSE(readFile(FIXED_LOG_NAME).has_value());
    auto texts = dialog.statusTexts();
    auto first = std::find(texts.begin(), texts.end(), "Updating open.pak - 0%");
    ASSERT_NE(first, texts.end());
    for (auto text = first; text != texts.end(); ++text) {
        EXPECT_EQ(*text, "Updating open.pak - 0%");  // the size is never announced
    }
    EXPECT_EQ(dialog.positions().back(), 0);
}

TEST_F(UpdateRunTest, AnEmptyNameShowsTheMessageLogsBothChecksAndTheRunGoesOn) {
    PackedFile good = packFile("good.pak", "fine");
    publish(good);
    setManifest({",12,34,0", ",-1,-1,0", good.line});

    run();
    auto texts = dialog.statusTexts();
    // The two entries' status, one after the other: the second is what the
    // window already shows, and is not sent again.
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "Updating  - 0%"), 1);
    auto boxes = dialog.messageBoxes();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].text, "Cannot open the file " + FILE_IN_USE_TAIL);
    EXPECT_EQ(boxes[0].caption, "Updating Error");
    // Nothing was fetched for it: the worker could not create a file without a name.
    EXPECT_EQ(requestsAfterManifest(), std::vector<std::string>{"/updates/good.pak"});
    // A length of -1 (no file) matches a field of -1. Why the file was refused
    // is in the system's words.
    auto entries = fixedLogEntries();
    ASSERT_EQ(entries.size(), 4u);
    for (std::size_t refused : {0, 3}) {
        EXPECT_EQ(entries[refused].rfind("Cannot write the file (", 0), 0u) << entries[refused];
        EXPECT_TRUE(entries[refused].ends_with("):  Error updating ")) << entries[refused];
    }
    EXPECT_EQ(entries[1], pre(""));
    EXPECT_EQ(entries[2], post(""));
    EXPECT_EQ(readFile(good.name), good.plain);
    EXPECT_EQ(listFiles(), (std::vector<std::string>{FIXED_LOG_NAME, "good.pak", "update.dat"}));
}

// --- connections ---

TEST_F(UpdateRunTest, AKeptAliveConnectionServesManyFilesAndAClosingServerOneEach) {
    std::vector<PackedFile> files;
    std::vector<std::string> lines;
    for (int i = 0; i < 40; ++i) {
        files.push_back(packFile("data/f" + std::to_string(i) + ".pak",
                                 noiseBytes(2000 + 37 * i, 100 + static_cast<unsigned>(i))));
        publish(files.back());
        lines.push_back(files.back().line);
    }
    setManifest(lines);

    struct Case {
        bool keepAlive;
        int mostConnections;  // for the manifest and the 40 files
    };
    // A server that closes each connection gets one per request, as ever: no
    // second try on a cached connection it has already closed.
    for (const Case& c : {Case{true, 3}, Case{false, 41}}) {
        fs::remove_all("data");
        server.setKeepAlive(c.keepAlive);
        const int before = server.connectionsAccepted();
        server.clearRequests();
        run();
        EXPECT_EQ(server.requests().size(), 41u) << "keep-alive " << c.keepAlive;
        EXPECT_LE(server.connectionsAccepted() - before, c.mostConnections)
            << "keep-alive " << c.keepAlive;
        for (const PackedFile& file : files) {
            EXPECT_EQ(readFile(file.name), file.plain) << file.name;
        }
        EXPECT_FALSE(readFile(FIXED_LOG_NAME).has_value());
    }
}

TEST_F(UpdateRunTest, FaultsOnAKeptAliveConnectionHarmNoLaterFile) {
    // Each fault leaves the connection in another state: closed after a
    // refusal, cut mid-body; the file after it must arrive whole. (A stall ends
    // the run's transfers: AStalledServerCostsTheRunOneStall.)
    buildSettings().stallSeconds = 2;
    server.setKeepAlive(true);
    struct Case {
        std::string name;
        ServeFault fault;
    };
    const Case cases[] = {
        {"gone.pak", ServeFault::withStatus(404)},
        {"broken.pak", ServeFault::withStatus(500)},
        {"dropped.pak", ServeFault::dropAfter(3000)},
        {"open.pak", ServeFault::withoutContentLength()},
        {"moved.pak", ServeFault::redirect(server.baseUrl() + "elsewhere.pak", "see elsewhere")},
    };
    std::vector<std::string> lines;
    std::vector<PackedFile> goods;
    unsigned seed = 200;
    for (const Case& c : cases) {
        PackedFile faulty = packFile(c.name, noiseBytes(20000, ++seed));
        publish(faulty);
        server.setFault(c.name, c.fault);
        writeFile(c.name, "the old " + c.name);
        lines.push_back(faulty.line);
        goods.push_back(packFile("after_" + c.name, noiseBytes(20000, ++seed)));
        publish(goods.back());
        lines.push_back(goods.back().line);
    }
    setManifest(lines);

    run();
    for (const Case& c : cases) {
        // A body without a length ends with its connection: it is whole.
        if (c.name != "open.pak") {
            EXPECT_EQ(readFile(c.name), "the old " + c.name);
        }
    }
    for (const PackedFile& good : goods) {
        EXPECT_EQ(readFile(good.name), good.plain) << good.name;
    }
    // One look for a piece index: after its 404 no file of that size or less asks.
    EXPECT_EQ(server.requests().size(), 2u + 2u * std::size(cases));
}

// The one line a stall logs, at the tests' stall time.
std::string stallLine() {
    return "The update server stopped answering (slower than 1 KiB/s for " +
           std::to_string(buildSettings().stallSeconds) +
           " s): the rest of this update is left for the next start";
}

// Held before the answer, headers a byte at a time, a body that stops or
// crawls: the first stalled transfer ends the run's requests, every later
// entry fails at once as after a failed transfer, the stall is logged once,
// and the next run asks the server again.
TEST_F(UpdateRunTest, AStalledServerCostsTheRunOneStall) {
    buildSettings().stallSeconds = 2;
    struct Case {
        const char* what;
        ServeFault fault;
        bool keepAlive;       // later requests would go on the stalled connection's server
        bool ranges = false;  // the server offers resumes: the stalled part stays for one
    };
    const Case cases[] = {
        {"held before the answer", ServeFault::silent(), false},
        {"held on a kept-alive connection", ServeFault::silent(), true},
#ifndef _WIN32
        // Wine's WinHTTP restarts its wait for the headers at each byte.
        {"headers a byte at a time", ServeFault::dripHeaders(400), true},
#endif
        {"a body that stops", ServeFault::stallAfter(3000), false},
        {"a body at 500 bytes/s", ServeFault::trickle(100, 200), true},
        {"a resumable body that stops", ServeFault::stallAfter(3000), true, true},
    };
    // Too big to be kept in memory: a stalled part can stay on the disk.
    PackedFile first = packFile("first.pak", noiseBytes(40000, 61));
    PackedFile second = packFile("data/second.pak", noiseBytes(20000, 62));
    PackedFile fresh = packFile("fresh.pak", noiseBytes(10000, 63));
    PackedFile kept = packFile("kept.pak", noiseBytes(4000, 64));
    for (const PackedFile* file : {&first, &second, &fresh, &kept}) {
        publish(*file);
    }
    setManifest({first.line, second.line, fresh.line, kept.line});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all("data");
        fs::remove(FIXED_LOG_NAME);
        for (const char* leftover : {"first.pak.rvk-download", "first.pak.rvk-validator"}) {
            fs::remove(leftover);
        }
        writeFile(first.name, "the old first");
        fs::remove(fresh.name);
        writeFile(kept.name, kept.plain);
        server.setKeepAlive(c.keepAlive);
        server.setRangeSupport(c.ranges ? RangeSupport::full() : RangeSupport{});
        server.clearFaults();
        server.setFault(first.name, c.fault);
        server.clearRequests();
        dialog.clear();

        run();
        // One stream request: nothing is asked after the stall (the old first.pak
        // has its piece index asked for first).
        EXPECT_EQ(server.requests(),
                  (std::vector<std::string>{"/updates/update.dat", "/updates/first.pak.rvk-pieces",
                                            "/updates/first.pak"}));
        std::vector<std::string> log = {stallLine(), pre(first.name)};
        if (!c.ranges) {
            log.push_back("Invalid Compressed Data:  Error updating first.pak");
        }
        log.push_back(post(first.name));
        for (const PackedFile* file : {&second, &fresh}) {
            log.insert(log.end(),
                       {pre(file->name), "Invalid Compressed Data:  Error updating " + file->name,
                        post(file->name)});
        }
        EXPECT_EQ(fixedLogEntries(), log);
        EXPECT_TRUE(dialog.messageBoxes().empty());
        EXPECT_EQ(readFile(first.name), "the old first");
        std::vector<std::string> files = {FIXED_LOG_NAME, "first.pak", "kept.pak", "update.dat",
                                          "update.rvk-state"};
        if (c.ranges) {
            files.insert(files.begin() + 2, {"first.pak.rvk-download", "first.pak.rvk-validator"});
        }
        EXPECT_EQ(listFiles(), files);

        // The next start asks again: the rest of a kept part, everything else whole.
        server.clearFaults();
        server.clearRequests();
        fs::remove(FIXED_LOG_NAME);
        run();
        for (const PackedFile* file : {&first, &second, &fresh, &kept}) {
            EXPECT_EQ(readFile(file->name), file->plain) << file->name;
        }
        EXPECT_FALSE(readFile(FIXED_LOG_NAME).has_value());
        std::vector<std::string> heads = server.requestHeads();
        std::erase_if(heads, [](const std::string& head) {
            return head.find(".rvk-pieces ") != std::string::npos;  // beside an old copy
        });
        ASSERT_EQ(heads.size(), 4u);
        EXPECT_EQ(heads[1].find("Range: bytes=3000-") != std::string::npos, c.ranges);
    }
}

// --- failed transfers keep the file in place ---

TEST_F(UpdateRunTest, FailedTransfersAndBadStreamsKeepTheOldFileAndTheRunGoesOn) {
    buildSettings().stallSeconds = 2;
    const std::string expected = noiseBytes(30000, 9);
    PackedFile right = packFile("x", expected);
    const std::string fields = std::string(1, ',') + std::to_string(right.compressed.size()) + "," +
                               std::to_string(expected.size()) + "," +
                               std::to_string(signedCrc32(expected));
    std::string badAdler = right.compressed;
    badAdler.back() = static_cast<char>(badAdler.back() ^ 0x01);
    std::string otherBytes = expected;
    otherBytes[100] = static_cast<char>(otherBytes[100] ^ 0x55);
    std::string otherStream = zlibCompress(otherBytes);
    std::string shortStream = zlibCompress(expected.substr(0, 29000));

    struct Case {
        std::string name;
        std::string body;
        ServeFault fault;
        std::string compressedField;  // empty: the right compressed size
        std::vector<std::string> log;
    };
    std::vector<Case> cases = {
        {"gone.pak",
         right.compressed,
         ServeFault::withStatus(404),
         "",
         {pre("gone.pak"), "Invalid Compressed Data:  Error updating gone.pak", post("gone.pak")}},
        {"dropped.pak",
         right.compressed,
         ServeFault::dropAfter(5000),
         "",
         {pre("dropped.pak"), "Invalid Compressed Data:  Error updating dropped.pak",
          post("dropped.pak")}},
        {"moved.pak",
         right.compressed,
         ServeFault::redirect(server.baseUrl() + "elsewhere.pak", "see elsewhere"),
         "",
         {pre("moved.pak"), "Invalid Compressed Data:  Error updating moved.pak",
          post("moved.pak")}},
        // A part of the file not asked for: refused unread, and the log says why.
        {"partial.pak",
         right.compressed,
         ServeFault::partial(5000),
         "",
         {"Refused answer (HTTP 206 to a request for the whole file):  Error updating partial.pak",
          pre("partial.pak"), post("partial.pak")}},
        // All bytes inflated, but the stream's own check fails at its end.
        {"adler.pak",
         badAdler,
         ServeFault{},
         "",
         {"Invalid Compressed Data:  Error updating adler.pak"}},
        // A sound stream of other bytes: caught by the entry's CRC-32 ...
        {"crc.pak",
         otherStream,
         ServeFault{},
         std::to_string(otherStream.size()),
         {"Invalid CRC-32:  Error updating crc.pak"}},
        // ... or by its size.
        {"short.pak",
         shortStream,
         ServeFault{},
         std::to_string(shortStream.size()),
         {"Invalid Decompressed Size:  Error updating short.pak", post("short.pak")}},
    };
    std::vector<std::string> lines;
    std::vector<std::string> expectedLog;
    for (const Case& c : cases) {
        server.setFile(c.name, c.body);
        server.setFault(c.name, c.fault);
        writeFile(c.name, "the old " + c.name);
        std::string line = c.name + fields;
        if (!c.compressedField.empty()) {
            line = c.name + "," + c.compressedField + "," + std::to_string(expected.size()) + "," +
                   std::to_string(signedCrc32(expected));
        }
        lines.push_back(line);
        expectedLog.insert(expectedLog.end(), c.log.begin(), c.log.end());
    }
    PackedFile last = packFile("last.pak", expected);
    publish(last);
    lines.push_back(last.line);
    setManifest(lines);

    run();
    for (const Case& c : cases) {
        EXPECT_EQ(readFile(c.name), "the old " + c.name);
    }
    EXPECT_EQ(readFile(last.name), expected);
    EXPECT_EQ(fixedLogEntries(), expectedLog);
    EXPECT_TRUE(dialog.messageBoxes().empty());
    // The redirect is not followed.
    auto requests = server.requests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "/updates/elsewhere.pak"), 0);
    // No "temp" and no scratch file is left.
    std::vector<std::string> files = {FIXED_LOG_NAME, "update.dat"};
    for (const Case& c : cases) {
        files.push_back(c.name);
    }
    files.push_back(last.name);
    std::sort(files.begin(), files.end());
    EXPECT_EQ(listFiles(), files);

    // The next run, with the server mended, finishes the job.
    server.clearFaults();
    for (const Case& c : cases) {
        server.setFile(c.name, right.compressed);
    }
    std::vector<std::string> mended;
    for (const Case& c : cases) {
        mended.push_back(c.name + fields);
    }
    setManifest(mended);
    fs::remove(FIXED_LOG_NAME);
    run();
    for (const Case& c : cases) {
        EXPECT_EQ(readFile(c.name), expected) << c.name;
    }
    EXPECT_FALSE(readFile(FIXED_LOG_NAME).has_value());
}

// A manifest that did not arrive whole is never read: a part of it would look
// like a release without the files it lost, and an old one names old files.
TEST_F(UpdateRunTest, AManifestNotFetchedWholeIsRemovedAndTheLogSaysWhy) {
    buildSettings().stallSeconds = 2;
    PackedFile a = packFile("a.pak", noiseBytes(4000, 10));
    PackedFile b = packFile("b.pak", noiseBytes(4000, 11));
    publish(a);
    publish(b);
    const std::string manifest = a.line + "\n" + b.line + "\n";
    const RefusingPort refusing;
    struct Case {
        const char* what;
        ServeFault fault;
        std::string why;
        bool noServer = false;
    };
    const Case cases[] = {
        {"a 404", ServeFault::withStatus(404), "HTTP 404"},
        {"a 500", ServeFault::withStatus(500), "HTTP 500"},
        {"a redirect", ServeFault::redirect(server.baseUrl() + "other.dat", a.line + "\n"),
         "HTTP 302"},
        // Cut inside b's line: the first line alone must not be taken for the release.
        {"a dropped connection", ServeFault::dropAfter(static_cast<long long>(a.line.size() + 9)),
         "Transferred a partial file"},
        // Its first line alone, as a part of a release: never read as the manifest.
        {"a 206 not asked for", ServeFault::partial(static_cast<long long>(a.line.size() + 1)),
         "HTTP 206 to a request for the whole file"},
        {"a body that never ends", ServeFault::endless(), "more than 16777216 bytes"},
        {"a server that never answers", ServeFault::silent(), "Timeout was reached"},
        {"no server", ServeFault{}, "Couldn't connect to server", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(a.name, "old a");
        fs::remove(b.name);
        // An old manifest naming a stale file must never be read again.
        writeFile("update.dat", manifest);
        server.setFile("update.dat", manifest);
        server.setFault("update.dat", c.fault);
        buildSettings().baseUrl = c.noServer ? refusing.baseUrl() : server.baseUrl();
        server.clearRequests();
        dialog.clear();
        fs::remove(FIXED_LOG_NAME);

        run();
        std::vector<std::string> log = {"Unable to fetch update.dat: " + c.why,
                                        "Unable to open update.dat"};
        if (c.fault.stallBeforeHeaders) {
            log.insert(log.begin(), stallLine());
        }
        EXPECT_EQ(fixedLogEntries(), log);
        EXPECT_EQ(server.requests().size(), c.noServer ? 0u : 1u);
        EXPECT_EQ(readFile(a.name), "old a");
        EXPECT_EQ(listFiles(), (std::vector<std::string>{FIXED_LOG_NAME, "a.pak"}));
        EXPECT_TRUE(dialog.messageBoxes().empty());
    }

    // A folder in the manifest's place: the worker's message, then the run's entries.
    buildSettings().baseUrl = server.baseUrl();
    server.clearFaults();
    fs::remove("update.dat");
    writeFile("update.dat/keep", "x");
    dialog.clear();
    fs::remove(FIXED_LOG_NAME);
    run();
    auto boxes = dialog.messageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text,
              "Cannot open the file update.dat for writing.  A folder of that name is in the way.");
    EXPECT_EQ(fixedLogEntries(),
              (std::vector<std::string>{"Unable to fetch update.dat: Is a directory",
                                        "Unable to open update.dat"}));
    EXPECT_EQ(readFile(a.name), "old a");
    EXPECT_EQ(readFile("update.dat/keep"), "x");
}

// A body past the entry's compressed size is cut off there and refused, however
// it goes on: endless, announced too long, or a valid stream with more after it.
TEST_F(UpdateRunTest, ABodyLongerThanTheEntrySaysIsCutOffAndRefused) {
    PackedFile endless = packFile("endless.pak", noiseBytes(5000, 20));
    PackedFile announced = packFile("announced.pak", noiseBytes(5000, 21));
    PackedFile trailing = packFile("trailing.pak", noiseBytes(5000, 22));
    PackedFile good = packFile("good.pak", noiseBytes(5000, 23));
    server.setFile(endless.name, endless.compressed);
    server.setFault(endless.name, ServeFault::endless());
    server.setFile(announced.name, announced.compressed + std::string(1 << 20, 'x'));
    server.setFile(trailing.name, trailing.compressed + "x");
    publish(good);
    for (const PackedFile* file : {&endless, &announced, &trailing}) {
        writeFile(file->name, "the old " + file->name);
    }
    setManifest({endless.line, announced.line, trailing.line, good.line});

    run();
    std::vector<std::string> log;
    for (const PackedFile* file : {&endless, &announced, &trailing}) {
        EXPECT_EQ(readFile(file->name), "the old " + file->name);
        log.push_back(pre(file->name));
        log.push_back(post(file->name));
    }
    EXPECT_EQ(fixedLogEntries(), log);
    EXPECT_EQ(readFile(good.name), good.plain);
    // Little more than the entry's size left the server for the endless body.
    EXPECT_LT(server.bodyBytesSent(endless.name), 16LL << 20);
    EXPECT_EQ(listFiles(), (std::vector<std::string>{FIXED_LOG_NAME, "announced.pak", "endless.pak",
                                                     "good.pak", "trailing.pak", "update.dat"}));
}

TEST_F(UpdateRunTest, ATargetThatCannotBeReplacedShowsTheMessageAndStaysAsItWas) {
    PackedFile dir = packFile("dir", "would be a file");
    PackedFile blocked = packFile("blocked/x.pak", "needs a folder");
    // Fits a file system's 255 bytes, but its scratch name does not.
    // Too big to be kept in memory: its body needs the scratch name.
    PackedFile tooLong = packFile(std::string(250, 'n'), noiseBytes(40000, 9));
    // A small body needs none: the file is put in place.
    PackedFile longButSmall = packFile(std::string(250, 's'), "a long name");
    PackedFile good = packFile("good.pak", "fine");
    for (const PackedFile* file : {&dir, &blocked, &tooLong, &longButSmall, &good}) {
        publish(*file);
    }
    writeFile("dir/inside.dat", "a folder where the file should be");
    writeFile("blocked", "a file where a folder should be");
    setManifest({dir.line, blocked.line, tooLong.line, longButSmall.line, good.line});

    run();
    auto boxes = dialog.messageBoxes();
    ASSERT_EQ(boxes.size(), 3u);
    // Each says what happened: none of these files is in use.
    EXPECT_EQ(boxes[0].text,
              "Cannot open the file dir for writing.  A folder of that name is in the way.");
    EXPECT_EQ(boxes[1].text,
              "Cannot open the file blocked/x.pak for writing.  A file stands where one of its "
              "folders should be.");
    EXPECT_EQ(boxes[2].text,
              "Cannot open the file " + tooLong.name + " for writing.  Its name is too long.");
    for (const DialogCall& box : boxes) {
        EXPECT_EQ(box.caption, "Updating Error");
    }
    // The log says why as well, in the system's words. The small bodies
    // arrived whole (in memory): only the body that needed its scratch file
    // has a wrong downloaded length.
    const auto refused = [](const std::string& why, const std::string& name) {
        return "Cannot write the file (" + why + "):  Error updating " + name;
    };
    EXPECT_EQ(fixedLogEntries(),
              (std::vector<std::string>{refused("Is a directory", "dir"), post("dir"),
                                        refused("Not a directory", "blocked/x.pak"),
                                        post("blocked/x.pak"),
                                        refused("File name too long", tooLong.name),
                                        pre(tooLong.name), post(tooLong.name)}));
    EXPECT_EQ(readFile("dir/inside.dat"), "a folder where the file should be");
    EXPECT_EQ(readFile("blocked"), "a file where a folder should be");
    EXPECT_EQ(readFile(good.name), good.plain);
    EXPECT_EQ(readFile(longButSmall.name), longButSmall.plain);
    EXPECT_EQ(listFiles(), (std::vector<std::string>{FIXED_LOG_NAME, "blocked", "dir/inside.dat",
                                                     "good.pak", longButSmall.name, "update.dat"}));
}

#ifndef _WIN32  // /dev/shm and folder links are Linux's
// A "data" folder linked to another disk: the rename cannot cross file
// systems, so the inflated file is copied beside its target and renamed there.
TEST_F(UpdateRunTest, AFileWhoseFolderIsOnAnotherFileSystemIsCopiedBesideItAndPutInPlace) {
    struct stat here {};
    struct stat shm {};
    if (::stat(".", &here) != 0 || ::stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev ||
        ::access("/dev/shm", W_OK) != 0) {
        GTEST_SKIP() << "needs /dev/shm on a file system of its own";
    }
    const fs::path elsewhere = fs::path("/dev/shm") / fs::path(folder.path()).filename();
    fs::create_directories(elsewhere);
    struct RemoveElsewhere {
        fs::path path;
        ~RemoveElsewhere() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } cleanup{elsewhere};
    fs::create_directory_symlink(elsewhere, "data");
    PackedFile game = packFile("zorbin.exe", "#!/bin/sh\necho new\n");
    PackedFile big = packFile("data/big.pak", noiseBytes(700000, 14));
    publish(game);
    publish(big);
    writeFile(big.name, "the old big file");
    ::chmod(big.name.c_str(), 0640);
    setManifest({big.line, game.line});

    run();
    EXPECT_TRUE(dialog.messageBoxes().empty());
    EXPECT_FALSE(readFile(FIXED_LOG_NAME).has_value());
    EXPECT_EQ(readFile(big.name), big.plain);
    EXPECT_EQ(readFile(game.name), game.plain);
    struct stat status {};
    ASSERT_EQ(::stat(big.name.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    // No copy, scratch file or "temp" on either side.
    EXPECT_EQ(listFiles(elsewhere.string()), std::vector<std::string>{"big.pak"});
    EXPECT_FALSE(fs::exists("temp"));

    // The next run finds it up to date.
    server.clearRequests();
    run();
    EXPECT_EQ(server.requests(), std::vector<std::string>{"/updates/update.dat"});
}

// --- names from the network ---

#endif

// update.dat's names are UTF-8. POSIX holds any bytes; Windows takes every
// UTF-8 name where its ANSI calls take UTF-8 (the program's manifest asks for
// it) and refuses what is not; a Windows that ignores that setting (before 10
// version 1903, and these test programs, which carry no manifest) refuses
// every name outside ASCII instead of installing it under other characters.
TEST_F(UpdateRunTest, NamesOutsideAsciiFollowThePlatformsRules) {
    const PackedFile utf8 = packFile("M\xC3\xBCller/\xE6\x97\xA5\xF0\x9F\x8E\xAE.pak", "UTF-8");
    const PackedFile latin1 = packFile("M\xFCller.pak", "Latin-1");
    const PackedFile plain = packFile("plain.pak", "ASCII");
    publish(utf8);
    publish(latin1);
    publish(plain);
    setManifest({utf8.line, latin1.line, plain.line});
    const std::string notUtf8 =
        "Refused file name (name not valid UTF-8):  Error updating M\\xFCller.pak";
    const std::string notAscii =
        "Refused file name (name outside ASCII on a Windows without UTF-8 names):  Error "
        "updating " +
        utf8.name;

    run();
    EXPECT_EQ(readFile(plain.name), plain.plain);
    switch (platformNameRules()) {
        case NameRules::POSIX:
            EXPECT_EQ(readFile(utf8.name), utf8.plain);
            EXPECT_EQ(readFile(latin1.name), latin1.plain);
            EXPECT_FALSE(readFile(FIXED_LOG_NAME).has_value());
            break;
        case NameRules::WINDOWS:
            EXPECT_EQ(readFile(utf8.name), utf8.plain);
            EXPECT_EQ(fixedLogEntries(), std::vector<std::string>{notUtf8});
            break;
        case NameRules::WINDOWS_ANSI:
            EXPECT_EQ(fixedLogEntries(), (std::vector<std::string>{notAscii, notUtf8}));
            EXPECT_EQ(listFiles(),
                      (std::vector<std::string>{FIXED_LOG_NAME, "plain.pak", "update.dat"}));
            break;
    }
}

TEST_F(UpdateRunTest, UnsafeNamesAndShortLinesAreLoggedAndNothingIsTouched) {
    const std::string outside = fs::path(folder.path()).filename().string() + "-outside.dat";
    const std::string absolute = folder.path() + "/absolute.dat";
    writeFile("2024-Mar-05.log.keep", "");
    PackedFile good = packFile("good.pak", "fine");
    publish(good);
    for (const char* own : {"temp", "update.dat.sig", "2024-Mar-05.log"}) {
        server.setFile(own, "served, but never asked for");
    }
    const std::string fields = ",12,4,1";
    struct Case {
        std::string name;
        std::string logged;
    };
    const Case refused[] = {
        {"../" + outside,
         "Refused file name (parent folder in name):  Error updating ../" + outside},
        {"sub/../../" + outside,
         "Refused file name (parent folder in name):  Error updating sub/../../" + outside},
        {absolute, "Refused file name (absolute path):  Error updating " + absolute},
        {"\\\\host\\share", "Refused file name (absolute path):  Error updating \\\\host\\share"},
        {"C:game.pak", "Refused file name (drive letter):  Error updating C:game.pak"},
        {"temp", "Refused file name (name of the updater's own file):  Error updating temp"},
        {"update.dat",
         "Refused file name (name of the updater's own file):  Error updating update.dat"},
        {"2024-Mar-05.log",
         "Refused file name (name of the updater's own file):  Error updating 2024-Mar-05.log"},
        {"good.pak.rvk-download",
         "Refused file name (name of a scratch file):  Error updating good.pak.rvk-download"},
        {"a\tb", "Refused file name (control character in name):  Error updating a\\x09b"},
        {"bad\rname",
         "Refused file name (control character in name):  Error updating bad\\x0Dname"},
        {std::string("nul\0byte", 8),
         "Refused file name (control character in name):  Error updating nul\\x00byte"},
        {"esc\x1B[2J",
         "Refused file name (control character in name):  Error updating esc\\x1B[2J"},
    };
    std::string manifest;
    std::vector<std::string> expectedLog;
    for (const Case& c : refused) {
        manifest += c.name + fields + "\n";
        expectedLog.push_back(c.logged);
    }
    manifest += "short.pak,12,4\n";
    manifest += "lonely\n";
    manifest +=
        "ctl\x01"
        "name,1\n";
    expectedLog.push_back("Invalid manifest line:  Error updating short.pak");
    expectedLog.push_back("Invalid manifest line:  Error updating lonely");
    expectedLog.push_back("Invalid manifest line:  Error updating ctl\\x01name");
    manifest += good.line + "\n";
    server.setFile("update.dat", manifest);

    run();
    EXPECT_EQ(fixedLogEntries(), expectedLog);
    EXPECT_EQ(requestsAfterManifest(), std::vector<std::string>{"/updates/good.pak"});
    EXPECT_EQ(statusNames(dialog.statusTexts()),
              (std::vector<std::string>{"update.dat", "good.pak"}));
    EXPECT_TRUE(dialog.messageBoxes().empty());
    EXPECT_FALSE(fs::exists(fs::path(folder.path()).parent_path() / outside));
    EXPECT_EQ(readFile("update.dat"), manifest);
    EXPECT_EQ(readFile(good.name), good.plain);
    EXPECT_EQ(listFiles(), (std::vector<std::string>{FIXED_LOG_NAME, "2024-Mar-05.log.keep",
                                                     "good.pak", "update.dat"}));
}

#ifndef _WIN32  // fork, posix_spawn and signals; Windows runs are killed in the Wine tests
// --- a process that dies or starves ---

// Waits up to timeoutMs (scaled) for the child to end; its wait status, or -1.
int waitForChild(pid_t child, unsigned timeoutMs) {
    const Deadline deadline(timeoutMs);
    while (!deadline.passed()) {
        int status = 0;
        if (::waitpid(child, &status, WNOHANG) == child) {
            return status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return -1;
}

// --- a worker that cannot be started ---

TEST_F(UpdateRunTest, AWorkerThreadThatCannotStartDoesNotHangTheRun) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer's fixed memory layout does not start under this stack limit";
#endif
    PackedFile a = packFile("a.pak", "new");
    publish(a);
    setManifest({a.line});
    writeFile(a.name, "old");
    // A default thread stack larger than the address space: every thread start fails.
    std::vector<std::string> arguments = {RUN_UPDATE_CHILD, folder.path(), server.baseUrl()};
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        rlimit huge{RLIM_INFINITY, RLIM_INFINITY};
        huge.rlim_cur = static_cast<rlim_t>(1) << 46;  // 64 TiB
        ::setrlimit(RLIMIT_STACK, &huge);
        ::execv(RUN_UPDATE_CHILD, argv.data());
        ::_exit(127);
    }
    int status = waitForChild(child, 30000);
    ASSERT_TRUE(WIFEXITED(status)) << "the run hung or crashed: " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(readFile(a.name), "old");
    // The manifest was deleted and never fetched; the child logs with the real date.
    bool logged = false;
    for (const std::string& file : listFiles()) {
        if (file.size() > 4 && file.substr(file.size() - 4) == ".log") {
            auto content = readFile(file);
            logged = content && content->find(" - Unable to open update.dat") != std::string::npos;
        }
    }
    EXPECT_TRUE(logged);
}

// --- files of 2 GiB and more ---

TEST_F(UpdateRunTest, AFileOfMoreThanTwoGibibytesIsFetchedCheckedAndPutInPlace) {
    const long long length = (2LL << 30) + 12345;  // past the 32-bit signed range
    if (fs::space(folder.path()).available < (5LL << 30)) {
        GTEST_SKIP() << "needs 5 GiB free under " << folder.path();
    }
    std::uint32_t crc = 0;
    const std::string compressed = zlibZeros(length, &crc);
    server.setFile("huge.pak", compressed);
    writeFile("huge.pak", "the old one");
    const std::string line = "huge.pak," + std::to_string(compressed.size()) + "," +
                             std::to_string(length) + "," +
                             std::to_string(static_cast<std::int32_t>(crc));
    setManifest({line});

    run();
    EXPECT_FALSE(readFile(FIXED_LOG_NAME).has_value());
    EXPECT_EQ(static_cast<long long>(fs::file_size("huge.pak")), length);
    EXPECT_EQ(listFiles(), (std::vector<std::string>{"huge.pak", "update.dat"}));

    // The next run finds it up to date: only the manifest is fetched.
    server.clearRequests();
    run();
    EXPECT_EQ(server.requests(), std::vector<std::string>{"/updates/update.dat"});
    EXPECT_FALSE(readFile(FIXED_LOG_NAME).has_value());
}

TEST_F(UpdateRunTest, AKillInTheMiddleOfATransferLeavesTheOldFileAndTheNextRunFinishes) {
    PackedFile big = packFile("data/big.pak", noiseBytes(512 * 1024, 12));
    PackedFile small = packFile("small.pak", "small and new");
    publish(big);
    publish(small);
    server.setFault(big.name, ServeFault::trickle(4096, 20));  // about 2.5 s in all
    writeFile(big.name, "the old big file");
    writeFile(small.name, "the old small file");
    setManifest({small.line, big.line});

    pid_t child = startUpdateChild(folder.path(), server.baseUrl());
    ASSERT_GT(child, 0);
    ASSERT_TRUE(server.waitForBodyBytes(big.name, 64 * 1024, 30000));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = waitForChild(child, 30000);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    // Killed mid-transfer: the finished entry is new, the one in hand still old.
    EXPECT_EQ(readFile(small.name), small.plain);
    EXPECT_EQ(readFile(big.name), "the old big file");
    auto partial = readFile(big.name + ".rvk-download");
    ASSERT_TRUE(partial.has_value());
    EXPECT_LT(partial->size(), big.compressed.size());

    server.clearFaults();
    run();
    EXPECT_EQ(readFile(big.name), big.plain);
    EXPECT_EQ(readFile(small.name), small.plain);
    EXPECT_FALSE(readFile(FIXED_LOG_NAME).has_value());
    EXPECT_EQ(listFiles(), (std::vector<std::string>{"data/big.pak", "small.pak", "update.dat",
                                                     "update.rvk-state"}));
}

#endif

}  // namespace
