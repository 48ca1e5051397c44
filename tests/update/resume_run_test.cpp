// Cut transfers in the update run: continued in the same run and in the next one, never trusted
// unchecked, and nothing of a resume left behind.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/fixed_log.h"
#include "support/packed_file.h"
#include "support/served_folder.h"
#include "support/temp_folder.h"
#include "support/test_http_server.h"
#include "support/update_child.h"
#include "update/update_run.h"

namespace {

std::string pre(const std::string& name) {
    return "Invalid Pre-Decompression Size:  Error updating " + name;
}
std::string post(const std::string& name) {
    return "Invalid Post-Decompression Size:  Error updating " + name;
}

ServeFault dropAfter(long long bytes, int requests) {
    ServeFault fault = ServeFault::dropAfter(bytes);
    fault.forRequests = requests;
    return fault;
}

const std::string OLD_BIG = "the old big file";

class ResumeRunTest : public ServedFolderTest {
  protected:
    void SetUp() override {
        ServedFolderTest::SetUp();
        server.setRangeSupport(RangeSupport::full());
    }
    void publishOnly(const PackedFile& file) {
        server.setFile(file.name, file.compressed);
        server.setFile("update.dat", file.line + "\n");
    }
    // A big file of noise on the server, alone in its manifest, and OLD_BIG in its place.
    PackedFile publishOverOld(const std::string& name, std::size_t length, unsigned seed) {
        PackedFile file = packFile(name, noiseBytes(length, seed));
        publishOnly(file);
        writeFile(file.name, OLD_BIG);
        return file;
    }
    void run() {
        runUpdate(nullptr);
        EXPECT_TRUE(dialog.ended());
    }
    // The body bytes sent for name once at least expected are counted: the
    // server counts a byte after handing it over, and the run may be done first.
    long long bytesSent(const std::string& name, long long expected) {
        server.waitForBodyBytes(name, expected, 10000);
        return server.bodyBytesSent(name);
    }
    // The Range header of each request for name, "" for none.
    std::vector<std::string> rangesAsked(const std::string& name) {
        std::vector<std::string> ranges;
        for (const std::string& head : server.requestHeads()) {
            if (head.find(" /updates/" + name + " ") == std::string::npos) {
                continue;
            }
            std::size_t at = head.find("\r\nRange: ");
            ranges.push_back(at == std::string::npos
                                 ? ""
                                 : head.substr(at + 9, head.find("\r\n", at + 2) - at - 9));
        }
        return ranges;
    }
};

TEST_F(ResumeRunTest, ADroppedConnectionIsContinuedInTheSameRun) {
    PackedFile big = publishOverOld("data/big.pak", 900 * 1024, 41);
    server.setFault(big.name, dropAfter(300000, 2));

    run();
    EXPECT_TRUE(readFile(big.name) == big.plain);
    EXPECT_FALSE(readFile(FIXED_LOG_NAME).has_value());
    EXPECT_EQ(rangesAsked(big.name),
              (std::vector<std::string>{"", "bytes=300000-", "bytes=600000-"}));
    EXPECT_EQ(rangesAsked("update.dat"), std::vector<std::string>{""});
    // Every byte of the stream crossed the wire once.
    const auto whole = static_cast<long long>(big.compressed.size());
    EXPECT_EQ(bytesSent(big.name, whole), whole);
    EXPECT_EQ(listFiles(), (std::vector<std::string>{"data/big.pak", "update.dat"}));
}

TEST_F(ResumeRunTest, AServerThatKeepsDroppingLeavesThePartForTheNextRun) {
    PackedFile big = publishOverOld("big.pak", 600 * 1024, 42);
    server.setFault(big.name, dropAfter(100000, 100));

    run();
    // A few tries, each continuing the last, then the run goes on; the old file stays.
    EXPECT_EQ(rangesAsked(big.name),
              (std::vector<std::string>{"", "bytes=100000-", "bytes=200000-", "bytes=300000-"}));
    EXPECT_EQ(readFile(big.name), OLD_BIG);
    EXPECT_EQ(fixedLogEntries(), (std::vector<std::string>{pre(big.name), post(big.name)}));
    EXPECT_TRUE(readFile("big.pak.rvk-download") == big.compressed.substr(0, 400000));
    EXPECT_EQ(readFile("big.pak.rvk-validator"), TestHttpServer::entityTagOf(big.compressed));

    // The next run asks only for the rest.
    server.clearFaults();
    server.clearRequests();
    const long long before = server.bodyBytesSent(big.name);
    run();
    EXPECT_TRUE(readFile(big.name) == big.plain);
    EXPECT_EQ(rangesAsked(big.name), std::vector<std::string>{"bytes=400000-"});
    const long long rest = static_cast<long long>(big.compressed.size()) - 400000;
    EXPECT_EQ(bytesSent(big.name, before + rest) - before, rest);
    EXPECT_EQ(listFiles(), (std::vector<std::string>{FIXED_LOG_NAME, "big.pak", "update.dat"}));
}

// A part left from before (a kill, a closed window) and what the server says to
// its rest: whatever it says, the run ends with the new file in place. A
// resumed body that fails its check is fetched whole once more, in the same run.
TEST_F(ResumeRunTest, TheInflatedFileDecidesWhateverTheServerSaysToTheRest) {
    PackedFile now = packFile("x.pak", noiseBytes(300 * 1024, 43));
    const std::string before = zlibCompress(noiseBytes(300 * 1024, 44));
    std::string spoiled = now.compressed.substr(0, 120000);
    spoiled[5000] = static_cast<char>(spoiled[5000] ^ 0x20);
    const std::string tag = TestHttpServer::entityTagOf(now.compressed);
    const std::string refused = "Invalid Compressed Data:  Error updating x.pak";
    struct Case {
        const char* what;
        RangeSupport support;
        std::string contentRange;  // non-empty: the server's 206 says this
        std::string part;
        std::string validator;
        std::vector<std::string> ranges;  // asked of x.pak, in order ("": the whole file)
        long long bytesSent;              // -1: as many as went before the run hung up
        std::vector<std::string> log;
    };
    const auto whole = static_cast<long long>(now.compressed.size());
    const std::string head = now.compressed.substr(0, 120000);
    const std::vector<std::string> rest = {"bytes=120000-"};
    const std::vector<std::string> fromStart = {""};
    const std::vector<std::string> restThenWhole = {"bytes=120000-", ""};
    const std::vector<Case> cases = {
        {"206: the rest appended", RangeSupport::full(), "", head, tag, rest, whole - 120000, {}},
        {"206 after a date",
         RangeSupport::full(),
         "",
         head,
         TestHttpServer::lastModifiedOf(now.compressed),
         rest,
         whole - 120000,
         {}},
        {"Range ignored: 200 from the start",
         RangeSupport{true, true, true, false},
         "",
         head,
         tag,
         rest,
         whole,
         {}},
        {"a part of the release before: If-Range fails, 200",
         RangeSupport::full(),
         "",
         before.substr(0, 120000),
         TestHttpServer::entityTagOf(before),
         rest,
         whole,
         {}},
        {"a part without its validator: fetched again",
         RangeSupport::full(),
         "",
         head,
         "",
         fromStart,
         whole,
         {}},
        // An old head joined to a new tail (the file changed under the same ETag).
        {"a spoiled part: appended, refused by the check, fetched whole",
         RangeSupport::full(),
         "",
         spoiled,
         tag,
         restThenWhole,
         whole - 120000 + whole,
         {refused}},
        // Any 206 but the rest asked for: nothing of it stored, the part dropped, fetched whole.
        {"another total",
         RangeSupport::full(),
         "bytes 120000-" + std::to_string(whole - 1) + "/" + std::to_string(whole + 5),
         head,
         tag,
         restThenWhole,
         -1,
         {}},
        {"another first byte",
         RangeSupport::full(),
         "bytes 119999-" + std::to_string(whole - 1) + "/" + std::to_string(whole),
         head,
         tag,
         restThenWhole,
         -1,
         {}},
        {"not to the end",
         RangeSupport::full(),
         "bytes 120000-" + std::to_string(whole - 2) + "/" + std::to_string(whole),
         head,
         tag,
         restThenWhole,
         -1,
         {}},
        {"no byte range",
         RangeSupport::full(),
         "bytes */" + std::to_string(whole),
         head,
         tag,
         restThenWhole,
         -1,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server.setRangeSupport(c.support);
        server.clearFaults();
        if (!c.contentRange.empty()) {
            ServeFault once = ServeFault::otherContentRange(c.contentRange);
            once.forRequests = 1;
            server.setFault(now.name, once);
        }
        publishOnly(now);
        writeFile(now.name, "the old x");
        writeFile("x.pak.rvk-download", c.part);
        if (!c.validator.empty()) {
            writeFile("x.pak.rvk-validator", c.validator);
        }
        std::remove(FIXED_LOG_NAME.c_str());
        server.clearRequests();
        const long long sentBefore = server.bodyBytesSent(now.name);
        run();
        EXPECT_TRUE(readFile(now.name) == now.plain);
        EXPECT_EQ(fixedLogEntries(), c.log);
        // Fetched whole once at most: never a loop.
        EXPECT_EQ(rangesAsked(now.name), c.ranges);
        if (c.bytesSent >= 0) {
            EXPECT_EQ(bytesSent(now.name, sentBefore + c.bytesSent) - sentBefore, c.bytesSent);
        }
        // Nothing of the resume stays, whatever came of it.
        std::vector<std::string> files = {"update.dat", "x.pak"};
        if (!c.log.empty()) {
            files.insert(files.begin(), FIXED_LOG_NAME);
        }
        EXPECT_EQ(listFiles(), files);
    }
}

// A spoiled part whose whole fetch is refused too (the server's file itself is
// broken) is fetched twice, not more, and the old file stays.
TEST_F(ResumeRunTest, AResumedBodyRefusedIsFetchedWholeOnceAndNoMore) {
    PackedFile now = packFile("x.pak", noiseBytes(300 * 1024, 46));
    std::string broken = now.compressed;
    broken[5000] = static_cast<char>(broken[5000] ^ 0x20);
    server.setFile(now.name, broken);
    server.setFile("update.dat", now.line + "\n");
    writeFile(now.name, "the old x");
    writeFile("x.pak.rvk-download", broken.substr(0, 120000));
    writeFile("x.pak.rvk-validator", TestHttpServer::entityTagOf(broken));

    run();
    EXPECT_EQ(readFile(now.name), "the old x");
    EXPECT_EQ(rangesAsked(now.name), (std::vector<std::string>{"bytes=120000-", ""}));
    const std::string refused = "Invalid Compressed Data:  Error updating x.pak";
    EXPECT_EQ(fixedLogEntries(), (std::vector<std::string>{refused, refused}));
    EXPECT_EQ(listFiles(), (std::vector<std::string>{FIXED_LOG_NAME, "update.dat", "x.pak"}));
}

// The manifest is fetched whole every time, even when a cut one is lying there.
TEST_F(ResumeRunTest, TheManifestIsNeverResumed) {
    PackedFile a = packFile("a.pak", "small");
    publishOnly(a);
    writeFile("update.dat", "a.pa");
    writeFile("update.dat.rvk-download", "a.pa");
    writeFile("update.dat.rvk-validator", TestHttpServer::entityTagOf(a.line + "\n"));
    server.setFault("update.dat", dropAfter(4, 1));
    run();
    run();
    EXPECT_EQ(rangesAsked("update.dat"), (std::vector<std::string>{"", ""}));
    EXPECT_EQ(readFile(a.name), "small");
}

// The run killed (kill -9) in the middle of an 8 MiB transfer: every file old
// or new at once, and the next run fetches only what had not arrived.
TEST_F(ResumeRunTest, AfterAKillTheNextRunFetchesOnlyTheRest) {
    PackedFile big = publishOverOld("data/big.pak", 8 * 1024 * 1024, 45);
    ServeFault stall = ServeFault::stallAfter(3 * 1024 * 1024);
    stall.forRequests = 1;
    server.setFault(big.name, stall);

    pid_t child = startUpdateChild(folder.path(), server.baseUrl());
    ASSERT_GT(child, 0);
    ASSERT_TRUE(server.waitForBodyBytes(big.name, 3 * 1024 * 1024, 60000));
    // The bytes sent may still be on their way into the file.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));

    EXPECT_EQ(readFile(big.name), OLD_BIG);
    auto part = readFile("data/big.pak.rvk-download");
    ASSERT_TRUE(part.has_value());
    EXPECT_TRUE(*part == big.compressed.substr(0, part->size()));
    EXPECT_EQ(readFile("data/big.pak.rvk-validator"), TestHttpServer::entityTagOf(big.compressed));

    const long long firstRun = server.bodyBytesSent(big.name);
    run();
    const long long secondRun =
        bytesSent(big.name,
                  firstRun + static_cast<long long>(big.compressed.size() - part->size())) -
        firstRun;
    EXPECT_TRUE(readFile(big.name) == big.plain);
    EXPECT_EQ(secondRun, static_cast<long long>(big.compressed.size() - part->size()));
    EXPECT_LT(secondRun, static_cast<long long>(big.compressed.size()) - 2 * 1024 * 1024);
    EXPECT_FALSE(readFile(FIXED_LOG_NAME).has_value());
    EXPECT_EQ(listFiles(), (std::vector<std::string>{"data/big.pak", "update.dat"}));
    RecordProperty("second_run_bytes", std::to_string(secondRun));
}

}  // namespace
