// The download worker's contract, one table of cases run against both workers: libcurl in the
// Linux build, WinHTTP in the Windows build (under Wine). What only WinHTTP has is in
// winhttp_worker_test.cpp.
#include "download/download_worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/build_settings.h"
#include "base/thread_start.h"
#include "download/server_stall.h"
#include "download/transfer_state.h"
#include "download/transfers.h"
#include "support/packed_file.h"
#include "support/served_folder.h"
#include "support/temp_folder.h"
#include "support/test_http_server.h"
#include "window/dialog.h"
#include "window/dialog_recording.h"

namespace {

// Follows "Cannot open the file " and the path in the message box. It is the general wording,
// expected where no more exact reason is found, such as a missing folder or an empty name.
const std::string FILE_IN_USE_TAIL =
    " for writing.  The file is in use.  Please close the game first to prevent this problem.";

class DownloadWorkerTest : public ServedFolderTest {
  protected:
    // One transfer shown and waited for, the way the run makes it; each as
    // the first of a run: an earlier stall here keeps none from the server.
    void download(const std::string& name, const std::string& downloadPath, const std::string& url,
                  long long limitBytes = -1) {
        clearServerStall();
        fetch(name, downloadPath, url, limitBytes);
    }
    void download(const std::string& name, const std::string& downloadPath) {
        download(name, downloadPath, server.baseUrl() + name);
    }
    // Leaves an earlier stall in force, unlike download, so a test can see what a stall does to
    // the next transfer.
    void fetch(const std::string& name, const std::string& downloadPath, const std::string& url,
               long long limitBytes = -1) {
        // No validator path is set, so these transfers are never resumed and a broken one leaves
        // its bytes without a kept part.
        TransferRequest request;
        request.url = url;
        request.downloadPath = downloadPath;
        request.name = name;
        // The default of -1 sets no bound: the 300 KiB body of the first test arrives whole with
        // it.
        request.bodyLimitBytes = limitBytes;
        outcome = fetchNow(request);
    }

    // Overwritten by each fetch, so a test has to check it before starting the next transfer.
    TransferOutcome outcome;
};

TEST_F(DownloadWorkerTest, BodyLandsInTheDownloadPathWhileTheProgressNamesTheEntry) {
    const std::string first = noiseBytes(300 * 1024, 1);
    const std::string second = noiseBytes(1000, 2);
    server.setFile("data.bin", first);
    server.setFile("small.bin", second);
    writeFile("small.bin.part", std::string(5000, 'x'));  // longer than the new body

    download("data.bin", "data.bin.part");
    EXPECT_EQ(readFile("data.bin.part"), first);
    EXPECT_FALSE(readFile("data.bin").has_value()) << "only the download path is written";
    EXPECT_TRUE(outcome.complete);
    EXPECT_EQ(outcome.httpStatus, 200);
    EXPECT_EQ(outcome.failure, "");
    auto texts = dialog.statusTexts();
    ASSERT_FALSE(texts.empty());
    for (const std::string& text : texts) {
        EXPECT_EQ(text.rfind("Updating data.bin - ", 0), 0u) << text;
    }
    EXPECT_EQ(texts.back(), "Updating data.bin - 100%");
    auto positions = dialog.positions();
    ASSERT_FALSE(positions.empty());
    // The bar may stand still but must not move back within a transfer, and must stay within 0 to
    // 100.
    for (std::size_t i = 0; i < positions.size(); ++i) {
        EXPECT_GE(positions[i], 0);
        EXPECT_LE(positions[i], 100);
        if (i > 0) {
            EXPECT_GE(positions[i], positions[i - 1]);
        }
    }
    EXPECT_EQ(positions.back(), 100);

    // The next transfer starts afresh: nothing of the first or of the old file stays.
    dialog.clear();
    download("small.bin", "small.bin.part");
    EXPECT_EQ(readFile("small.bin.part"), second);
    EXPECT_TRUE(outcome.complete);
    EXPECT_EQ(dialog.statusTexts().back(), "Updating small.bin - 100%");
    EXPECT_TRUE(dialog.messageBoxes().empty());
    // One request for each transfer, in order: the worker neither probes the file first nor asks
    // twice.
    EXPECT_EQ(server.requests(),
              (std::vector<std::string>{"/updates/data.bin", "/updates/small.bin"}));
}

// Here the worker takes its file and URL from globals instead of a request, and currentFile is
// also the path it writes, with no scratch name in between.
TEST_F(DownloadWorkerTest, OnItsOwnThreadTheFlagIsTheHandOver) {
    const std::string body = noiseBytes(64 * 1024, 3);
    server.setFile("a.bin", body);
    currentFile = "a.bin";
    currentUrl = server.baseUrl() + "a.bin";
    // Globals and flag are set before the thread starts, because the routine reads them from
    // there. A flag still true from an earlier transfer would end the wait at once, with the file
    // not yet written.
    downloadDone.store(false);
    ASSERT_TRUE(startDetachedThread(downloadCurrentFile, nullptr));
    // Gives up after 30000 sleeps of 1 ms, at least 30 seconds, so a worker that never sets the
    // flag fails the test instead of hanging it.
    for (int waited = 0; waited < 30000 && !downloadDone.load(std::memory_order_acquire);
         ++waited) {
        sleepMilliseconds(1);
    }
    ASSERT_TRUE(downloadDone.load(std::memory_order_acquire));
    // Acquire on the flag: the closed file is complete when the flag is seen.
    EXPECT_EQ(readFile("a.bin"), body);
    EXPECT_EQ(dialog.statusTexts().back(), "Updating a.bin - 100%");
}

TEST_F(DownloadWorkerTest, FailedTransfersLeaveAnEmptyFileAndNoMessage) {
    const RefusingPort refusing;
    const std::string refusedUrl = refusing.baseUrl() + "x.bin";

    // Shortens the stall limit so that the silent server costs about two seconds.
    buildSettings().stallSeconds = 2;
    server.setFile("gone.bin", "never sent");
    server.setFault("gone.bin", ServeFault::withStatus(404));
    server.setFile("broken.bin", "never sent");
    server.setFault("broken.bin", ServeFault::withStatus(500));
    server.setFile("silent.bin", "never sent");
    server.setFault("silent.bin", ServeFault::silent());

    struct Case {
        std::string what;
        std::string url;
        long status;          // what the outcome says; 0: no response
        bool stalls = false;  // the run asks the server nothing more
    };
    // The silent server has to stay the last row: download clears the stall before each transfer,
    // and the check after the loop needs the one this row leaves behind.
    const Case cases[] = {
        {"404", server.baseUrl() + "gone.bin", 404},
        {"500", server.baseUrl() + "broken.bin", 500},
        {"not on the server", server.baseUrl() + "missing.bin", 404},
        {"no server", refusedUrl, 0},
        {"a server that never answers (stall limit)", server.baseUrl() + "silent.bin", 0, true},
    };
    for (const Case& c : cases) {
        // Old content makes the check below mean something: the file must exist and be empty, so
        // the transfer has to truncate it even when no body arrives.
        writeFile("x.part", "old bytes");
        download("x.bin", "x.part", c.url);
        EXPECT_EQ(readFile("x.part"), "") << c.what;
        EXPECT_EQ(serverStalled(), c.stalls) << c.what;
        EXPECT_FALSE(outcome.complete) << c.what;
        EXPECT_EQ(outcome.httpStatus, c.status) << c.what;
        EXPECT_NE(outcome.failure, "") << c.what << ": the log says why";
        EXPECT_TRUE(dialog.messageBoxes().empty()) << c.what;
    }
    // After the stall the next transfer asks nothing and leaves what a failed one does.
    const std::size_t asked = server.requests().size();
    writeFile("x.part", "old bytes");
    // Calls fetch because download would clear the stall. The URL would answer 404, so the stall's
    // own failure text, together with the unchanged request count, shows that the server was not
    // asked.
    fetch("x.bin", "x.part", server.baseUrl() + "gone.bin");
    EXPECT_EQ(readFile("x.part"), "");
    EXPECT_EQ(server.requests().size(), asked);
    EXPECT_FALSE(outcome.complete);
    EXPECT_EQ(outcome.failure, SERVER_STALLED_FAILURE);
    EXPECT_TRUE(dialog.messageBoxes().empty());
}

// A 206 to a request without Range is a part of some file, not the file:
// nothing of it is stored, and the transfer fails saying so.
TEST_F(DownloadWorkerTest, A206NotAskedForStoresNothingAndFails) {
    const std::string body = noiseBytes(50000, 6);
    server.setFile("x.bin", body);
    struct Case {
        const char* what;
        long long partialBytes;
    };
    // The last row sends all 50000 bytes and is refused all the same: the status decides, not how
    // much of the file arrived.
    const Case cases[] = {
        {"its first line", 20},
        {"its first bytes, over more than one write", 40000},
        {"every byte of it", 50000},
    };
    for (const Case& c : cases) {
        server.setFault("x.bin", ServeFault::partial(c.partialBytes));
        writeFile("x.part", "old bytes");
        download("x.bin", "x.part");
        EXPECT_EQ(readFile("x.part"), "") << c.what;
        EXPECT_FALSE(outcome.complete) << c.what;
        EXPECT_TRUE(outcome.answerRefused) << c.what;
        EXPECT_EQ(outcome.httpStatus, 206) << c.what;
        EXPECT_EQ(outcome.failure, "HTTP 206 to a request for the whole file") << c.what;
    }
    EXPECT_TRUE(dialog.messageBoxes().empty());
}

// Once a good answer has begun, the bytes received stay in the file even though the transfer
// fails, unlike an error status, which leaves it empty.
TEST_F(DownloadWorkerTest, BrokenOffTransfersLeaveWhatArrived) {
    const std::string body = noiseBytes(100 * 1024, 4);
    buildSettings().stallSeconds = 2;
    server.setFile("dropped.bin", body);
    server.setFault("dropped.bin", ServeFault::dropAfter(40000));
    server.setFile("stalled.bin", body);
    server.setFault("stalled.bin", ServeFault::stallAfter(30000));

    // About 500 bytes/s, for 200 s: the low-speed limit ends it after about 2 s.
    server.setFile("trickled.bin", body);
    // At that rate the 102400 bytes would take over 200 seconds. Data keeps coming, so a check for
    // complete silence would not end it; only a limit on the speed does.
    server.setFault("trickled.bin", ServeFault::trickle(100, 200));

    download("dropped.bin", "dropped.part");
    EXPECT_EQ(readFile("dropped.part"), body.substr(0, 40000));
    EXPECT_FALSE(serverStalled()) << "a dropped connection is no stall";
    EXPECT_FALSE(outcome.complete);
    download("stalled.bin", "stalled.part");
    EXPECT_EQ(readFile("stalled.part"), body.substr(0, 30000));
    EXPECT_TRUE(serverStalled());
    EXPECT_FALSE(outcome.complete);
    download("trickled.bin", "trickled.part");
    // Each download clears the flag first, so this stall is the trickle's own and not left over
    // from the transfer before.
    EXPECT_TRUE(serverStalled()) << "too slow is a stall";
    EXPECT_FALSE(outcome.complete);
    EXPECT_NE(outcome.failure, "");
    auto trickled = readFile("trickled.part");
    ASSERT_TRUE(trickled.has_value());
    // How much arrives depends on timing, so the size is only bounded: about 1000 bytes are
    // expected in two seconds, far below the quarter, 25600. The next check then compares whatever
    // came with the start of the body.
    EXPECT_LT(trickled->size(), body.size() / 4);
    EXPECT_EQ(*trickled, body.substr(0, trickled->size()));
    EXPECT_TRUE(dialog.messageBoxes().empty());
}

// The body of a 302 is stored, where that of a 404 or 500 is not, so the file's content alone does
// not tell success; complete does.
TEST_F(DownloadWorkerTest, ARedirectIsNotFollowedAndItsBodyIsTheFile) {
    server.setFile("elsewhere.bin", "the real file");
    server.setFault("moved.bin", ServeFault::redirect(server.baseUrl() + "elsewhere.bin",
                                                      "moved, see elsewhere"));
    download("moved.bin", "moved.part");
    EXPECT_EQ(readFile("moved.part"), "moved, see elsewhere");
    EXPECT_EQ(outcome.httpStatus, 302);
    EXPECT_FALSE(outcome.complete) << "a redirect is not the file";
    // A single request shows that the redirect's target was never asked for.
    EXPECT_EQ(server.requests(), std::vector<std::string>{"/updates/moved.bin"});
}

// With no announced length the total stays 0, and the percentage of an unknown total is 0. The bar
// therefore does not jump to 100 even when the transfer ends complete.
TEST_F(DownloadWorkerTest, ABodyWithoutContentLengthArrivesWholeWithTheBarAtZero) {
    const std::string body = noiseBytes(80 * 1024, 5);
    server.setFile("open.bin", body);
    server.setFault("open.bin", ServeFault::withoutContentLength());
    download("open.bin", "open.part");
    EXPECT_EQ(readFile("open.part"), body);
    EXPECT_TRUE(outcome.complete);
    // An empty list would pass the loop below without checking anything.
    ASSERT_FALSE(dialog.positions().empty());
    for (long long position : dialog.positions()) {
        EXPECT_EQ(position, 0);
    }
    for (const std::string& text : dialog.statusTexts()) {
        EXPECT_EQ(text, "Updating open.bin - 0%");
    }
}

TEST_F(DownloadWorkerTest, ABodyPastTheBoundIsCutOffThereAndFails) {
    const std::string body = noiseBytes(50000, 7);
    server.setFile("announced.bin", body);
    server.setFile("open.bin", body);
    server.setFault("open.bin", ServeFault::withoutContentLength());
    server.setFile("exact.bin", body);

    struct Case {
        std::string name;
        long long limitBytes;
        std::size_t keptBytes;
        bool complete;
    };
    const Case cases[] = {
        {"announced.bin", 20000, 0, false},  // refused before any byte is stored
        {"open.bin", 20000, 20000, false},   // cut off at the bound
        {"exact.bin", 50000, 50000, true},   // the bound itself is allowed
    };
    for (const Case& c : cases) {
        download(c.name, c.name + ".part", server.baseUrl() + c.name, c.limitBytes);
        // For announced.bin the expected text is empty, but the file must still exist: it is
        // created before the length is refused.
        EXPECT_EQ(readFile(c.name + ".part"), body.substr(0, c.keptBytes)) << c.name;
        EXPECT_EQ(outcome.complete, c.complete) << c.name;
        // In this table the bound is the only reason to fail, so the flag is exactly the opposite
        // of complete.
        EXPECT_EQ(outcome.bodyLimitPassed, !c.complete) << c.name;
    }
    EXPECT_TRUE(dialog.messageBoxes().empty());
}

TEST_F(DownloadWorkerTest, AFileThatCannotBeCreatedShowsTheMessageAndFetchesNothing) {
    writeFile("busy/inside.dat", "keeps the folder non-empty");
    writeFile("game.pak", "old game file");
    // 300 characters exceed the 255 that common file systems allow for one name, so the create
    // fails on the length alone.
    const std::string longName(300, 'n');
    struct Case {
        std::string name;
        std::string downloadPath;
        std::string tail;  // what the box says happened
    };
    // The same on Windows, where the system's code and a look at the path tell them apart.
    const std::string inTheWay = " for writing.  A folder of that name is in the way.";
    const std::string fileForFolder =
        " for writing.  A file stands where one of its folders should be.";
    const std::string tooLong = " for writing.  Its name is too long.";
    // Each row makes the create fail in another way: a folder at the path itself, a file used as a
    // folder, a name over the limit, a parent that does not exist, and no name at all.
    const Case cases[] = {
        {"game.pak", "busy", inTheWay},
        {"game.pak", "game.pak/x.part", fileForFolder},
        {longName, longName + ".part", tooLong},
        {"game.pak", "no/such/folder/x.part", FILE_IN_USE_TAIL},  // through a missing folder
        {"", "", FILE_IN_USE_TAIL},                               // the empty name
    };
    for (const Case& c : cases) {
        dialog.clear();
        // The transfer itself shows nothing: its outcome says why, for the run's box.
        download(c.name, c.downloadPath, server.baseUrl() + c.name);
        EXPECT_TRUE(dialog.messageBoxes().empty()) << c.downloadPath;
        EXPECT_TRUE(outcome.fileRefused) << c.downloadPath;
        EXPECT_FALSE(outcome.complete) << c.downloadPath;
        EXPECT_FALSE(outcome.failure.empty()) << c.downloadPath;
        // The reason is rebuilt from the outcome's stored failure and must match the words the box
        // shows further down, so both routes explain the same error alike.
        EXPECT_EQ(" for writing.  " + cannotWriteReason(outcome.writeFailure), c.tail)
            << c.downloadPath;
        // The Parts' routine shows the box, naming its file.
        clearServerStall();
        // The path goes into currentFile here, so the box names the download path and not the
        // entry's name, which this routine is never given.
        currentFile = c.downloadPath;
        currentUrl = server.baseUrl() + c.name;
        downloadDone.store(false);
        // Runs on the test's own thread, so the box and the flag can be checked as soon as it
        // returns.
        downloadCurrentFile(nullptr);
        // The flag must be set on failure too, or whoever waits for it would wait forever.
        EXPECT_TRUE(downloadDone.load(std::memory_order_acquire));
        auto boxes = dialog.messageBoxes();
        ASSERT_EQ(boxes.size(), 1u) << c.downloadPath;
        EXPECT_EQ(boxes[0].text, "Cannot open the file " + c.downloadPath + c.tail);
        EXPECT_EQ(boxes[0].caption, "Updating Error");
    }
    // Covers both routes for all five rows: the file is opened before the server is asked, so a
    // refused path costs no request.
    EXPECT_TRUE(server.requests().empty());
    // Two rows aim at existing things, game.pak as a folder and busy as a file; the failed creates
    // must leave both as they were.
    EXPECT_EQ(readFile("game.pak"), "old game file");
    EXPECT_EQ(readFile("busy/inside.dat"), "keeps the folder non-empty");
}

}  // namespace
