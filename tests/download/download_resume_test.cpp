// A cut transfer continued from its part: what the worker asks, what it keeps, what the bar shows.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "download/download_worker.h"
#include "download/transfer_state.h"
#include "download/transfers.h"
#include "support/packed_file.h"
#include "support/served_folder.h"
#include "support/temp_folder.h"
#include "support/test_http_server.h"

namespace {

const std::string PART = "x.pak.rvk-download";
const std::string VALIDATOR = "x.pak.rvk-validator";

class DownloadResumeTest : public ServedFolderTest {
  protected:
    void SetUp() override {
        ServedFolderTest::SetUp();
        server.setFile("x.pak", body);
    }
    // One resumable transfer of x.pak, shown and waited for, as the run makes it.
    const TransferOutcome& download(const std::string& url = "") {
        outcome = fetchNow(request(url));
        return outcome;
    }
    TransferRequest request(const std::string& url = "") {
        TransferRequest made;
        made.url = url.empty() ? server.baseUrl() + "x.pak" : url;
        made.downloadPath = PART;
        made.validatorPath = VALIDATOR;
        made.name = "x.pak";
        return made;
    }
    std::string lastHead() {
        auto heads = server.requestHeads();
        return heads.empty() ? std::string() : heads.back();
    }
    static ServeFault dropOnce(long long bytes) {
        ServeFault fault = ServeFault::dropAfter(bytes);
        fault.forRequests = 1;
        return fault;
    }

    const std::string body = noiseBytes(200 * 1024, 31);
    TransferOutcome outcome;
};

TEST_F(DownloadResumeTest, ACutBodyIsContinuedFromWhereItStopped) {
    server.setRangeSupport(RangeSupport::full());
    server.setFault("x.pak", dropOnce(70000));

    const TransferOutcome& cut = download();
    EXPECT_FALSE(cut.complete);
    EXPECT_TRUE(cut.partKept);
    EXPECT_TRUE(cut.connectionLost);
    EXPECT_EQ(readFile(PART), body.substr(0, 70000));
    EXPECT_EQ(readFile(VALIDATOR), TestHttpServer::entityTagOf(body));
    EXPECT_EQ(lastHead().find("Range:"), std::string::npos) << "the first transfer asks for all";

    dialog.clear();
    const TransferOutcome& rest = download();
    EXPECT_TRUE(rest.complete);
    EXPECT_TRUE(rest.resumed);
    EXPECT_FALSE(rest.partKept);
    EXPECT_TRUE(readFile(PART) == body);
    EXPECT_FALSE(readFile(VALIDATOR).has_value()) << "nothing of a resume stays once whole";
    const std::string head = lastHead();
    EXPECT_NE(head.find("\r\nRange: bytes=70000-"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nIf-Range: " + TestHttpServer::entityTagOf(body)), std::string::npos)
        << head;
    // The server counts a byte after handing it over: the client may be done first.
    server.waitForBodyBytes("x.pak", static_cast<long long>(body.size()), 10000);
    EXPECT_EQ(server.bodyBytesSent("x.pak"), static_cast<long long>(body.size()));

    // The bar shows the whole file: it starts where the part ends (34 %), not at 0 of the rest.
    auto positions = dialog.positions();
    ASSERT_FALSE(positions.empty());
    EXPECT_EQ(positions.back(), 100);
    for (long long position : positions) {
        EXPECT_TRUE(position == 0 || position >= 34) << position;
    }
    EXPECT_EQ(dialog.statusTexts().back(), "Updating x.pak - 100%");
}

// A part is kept only where the server can continue it: a validator and "Accept-Ranges: bytes".
TEST_F(DownloadResumeTest, APartIsKeptOnlyWhenTheServerCanResumeIt) {
    struct Case {
        const char* what;
        RangeSupport support;
        bool kept;
        std::string validator;
    };
    const Case cases[] = {
        {"no validator, no ranges", RangeSupport{}, false, ""},
        {"a validator without Accept-Ranges", RangeSupport{true, true, false, true}, false, ""},
        {"Accept-Ranges without a validator", RangeSupport{false, false, true, true}, false, ""},
        {"an ETag", RangeSupport{true, false, true, true}, true, TestHttpServer::entityTagOf(body)},
        {"only a date", RangeSupport{false, true, true, true}, true,
         TestHttpServer::lastModifiedOf(body)},
    };
    for (const Case& c : cases) {
        server.setRangeSupport(c.support);
        server.setFault("x.pak", dropOnce(50000));
        const TransferOutcome& cut = download();
        EXPECT_EQ(cut.partKept, c.kept) << c.what;
        EXPECT_EQ(readFile(PART), body.substr(0, 50000)) << c.what;
        EXPECT_EQ(readFile(VALIDATOR).value_or(""), c.validator) << c.what;

        const TransferOutcome& next = download();
        EXPECT_TRUE(next.complete) << c.what;
        EXPECT_EQ(next.resumed, c.kept) << c.what;
        EXPECT_TRUE(readFile(PART) == body) << c.what;
        EXPECT_FALSE(readFile(VALIDATOR).has_value()) << c.what;
        EXPECT_EQ(lastHead().find("If-Range: " + c.validator) != std::string::npos, c.kept)
            << c.what;
    }
}

// What a part becomes when the next answer does not continue it.
TEST_F(DownloadResumeTest, AnAnswerThatDoesNotContinueThePartReplacesIt) {
    const std::string tag = TestHttpServer::entityTagOf(body);
    const std::string changed = noiseBytes(150 * 1024, 32);
    const RefusingPort refusing;
    struct Case {
        const char* what;
        RangeSupport support;
        std::string part;        // what the scratch file holds, with tag beside it
        std::string serverBody;  // empty: none (404)
        std::string url;         // empty: the test server
        std::string file;        // what the scratch file holds afterwards
        bool validatorStays;
        bool resumeRefused;
    };
    const std::vector<Case> cases = {
        {"the server ignores Range: 200, from the start", RangeSupport{true, false, true, false},
         body.substr(0, 9000), body, "", body, false, false},
        {"the file changed: If-Range fails, 200", RangeSupport::full(), body.substr(0, 9000),
         changed, "", changed, false, false},
        {"the part is already whole: 416, emptied", RangeSupport::full(), body, body, "", "", false,
         true},
        {"gone from the server: 404, emptied", RangeSupport::full(), body.substr(0, 9000), "", "",
         "", false, false},
        {"no server: the part waits", RangeSupport::full(), body.substr(0, 9000), body,
         refusing.baseUrl() + "x.pak", body.substr(0, 9000), true, false},
    };
    for (const Case& c : cases) {
        server.setRangeSupport(c.support);
        if (c.serverBody.empty()) {
            server.removeFile("x.pak");
        } else {
            server.setFile("x.pak", c.serverBody);
        }
        writeFile(PART, c.part);
        writeFile(VALIDATOR, tag);
        server.clearRequests();
        const TransferOutcome& outcome = download(c.url);
        EXPECT_TRUE(readFile(PART) == c.file)
            << c.what << ": " << readFile(PART).value_or("(none)").size() << " bytes";
        EXPECT_EQ(readFile(VALIDATOR).has_value(), c.validatorStays) << c.what;
        EXPECT_EQ(outcome.resumeRefused, c.resumeRefused) << c.what;
        EXPECT_FALSE(outcome.resumed) << c.what;
        if (c.url.empty()) {
            EXPECT_NE(lastHead().find("If-Range: " + tag), std::string::npos) << c.what;
        }
    }
}

// A 206 to a resume must hold exactly the rest asked for, "bytes N-(L-1)/L":
// anything else appends nothing, and the part is dropped so that a fresh
// transfer may follow.
TEST_F(DownloadResumeTest, A206ForOtherBytesThanTheRestAppendsNothing) {
    server.setRangeSupport(RangeSupport::full());
    const std::string tag = TestHttpServer::entityTagOf(body);
    const auto length = static_cast<long long>(body.size());
    const std::string total = "/" + std::to_string(length);
    struct Case {
        const char* what;
        std::string contentRange;
    };
    const Case cases[] = {
        {"another first byte", "bytes 8999-" + std::to_string(length - 1) + total},
        {"not to the end", "bytes 9000-" + std::to_string(length - 2) + total},
        {"another total",
         "bytes 9000-" + std::to_string(length - 1) + "/" + std::to_string(length + 1)},
        {"an unknown total", "bytes 9000-" + std::to_string(length - 1) + "/*"},
        {"no byte range", "bytes */" + std::to_string(length)},
        {"another unit", "items 9000-" + std::to_string(length - 1) + total},
        {"trailing text", "bytes 9000-" + std::to_string(length - 1) + total + " x"},
    };
    for (const Case& c : cases) {
        server.setFault("x.pak", ServeFault::otherContentRange(c.contentRange));
        writeFile(PART, body.substr(0, 9000));
        writeFile(VALIDATOR, tag);
        const TransferOutcome& outcome = download();
        EXPECT_NE(lastHead().find("\r\nRange: bytes=9000-"), std::string::npos) << c.what;
        EXPECT_FALSE(outcome.complete) << c.what;
        EXPECT_FALSE(outcome.resumed) << c.what;
        EXPECT_TRUE(outcome.resumeRefused) << c.what;
        EXPECT_TRUE(outcome.answerRefused) << c.what;
        const std::string why = "the server sent another range (bytes 9000- asked, Content-Range: ";
        EXPECT_EQ(outcome.failure, why + c.contentRange + ")") << c.what;
        EXPECT_EQ(readFile(PART), "") << c.what;
        EXPECT_FALSE(readFile(VALIDATOR).has_value()) << c.what;
    }
    // The rest itself is taken.
    server.clearFaults();
    writeFile(PART, body.substr(0, 9000));
    writeFile(VALIDATOR, tag);
    EXPECT_TRUE(download().resumed);
    EXPECT_TRUE(readFile(PART) == body);
}

// A kill leaves a part resumable only when it was worth a validator file: a
// small body is fetched whole again, so most transfers write none at all.
TEST_F(DownloadResumeTest, AValidatorIsWrittenOnceTheBodyIsWorthResuming) {
    struct Case {
        const char* name;
        std::size_t bodyBytes;
        long long stallAfter;
        bool validatorWhileStalled;
    };
    for (const Case& c : {Case{"small.pak", 200 * 1024, 150000, false},
                          Case{"big.pak", 3 * 1024 * 1024, 1500000, true}}) {
        // A server of its own, stopped to end the transfer: a dropped connection.
        TestHttpServer silent;
        silent.setRangeSupport(RangeSupport::full());
        silent.setFile(c.name, noiseBytes(c.bodyBytes, 33));
        silent.setFault(c.name, ServeFault::stallAfter(c.stallAfter));
        const std::string validator = std::string(c.name) + ".rvk-validator";
        TransferRequest made;
        made.url = silent.baseUrl() + c.name;
        made.downloadPath = std::string(c.name) + ".rvk-download";
        made.validatorPath = validator;
        made.name = c.name;
        const TransferId id = queueTransfer(made);
        // What a kill -9 would leave while the server is silent (the last
        // bytes may still be on their way: a small body gets a moment, a big
        // one until its validator shows).
        ASSERT_TRUE(silent.waitForBodyBytes(c.name, c.stallAfter, 30000)) << c.name;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        for (int waited = 0; c.validatorWhileStalled && waited < 10000 && !readFile(validator);
             waited += 10) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(readFile(validator).has_value(), c.validatorWhileStalled) << c.name;
        silent.stop();
        // A cut the worker sees keeps the part at any length.
        EXPECT_TRUE(finishTransfer(id).partKept) << c.name;
        EXPECT_TRUE(readFile(validator).has_value()) << c.name;
    }
}

// Without a validator path (the manifest) nothing is ever resumed or kept.
TEST_F(DownloadResumeTest, ATransferWithoutAValidatorPathAlwaysStartsAfresh) {
    server.setRangeSupport(RangeSupport::full());
    writeFile(PART, body.substr(0, 9000));
    writeFile(VALIDATOR, TestHttpServer::entityTagOf(body));
    server.setFault("x.pak", dropOnce(40000));
    for (int transfer = 0; transfer < 2; ++transfer) {
        TransferRequest whole = request();
        whole.validatorPath.clear();
        EXPECT_FALSE(fetchNow(whole).partKept);
        EXPECT_EQ(lastHead().find("Range:"), std::string::npos);
    }
    EXPECT_TRUE(readFile(PART) == body);
    EXPECT_EQ(readFile(VALIDATOR), TestHttpServer::entityTagOf(body))
        << "not the worker's to touch";
}

}  // namespace

// A body kept in memory never touches its download path, and ends as a file
// of it would: whole, cut where a part would be kept (nothing is), cut where
// none would be (what arrived), past its bound, a 206 not asked for.
TEST_F(DownloadResumeTest, ABodyKeptInMemoryTouchesNoFileAndEndsAsAFileWould) {
    const std::string small = body.substr(0, 20000);
    server.setFile("s.pak", small);
    struct Case {
        const char* what;
        RangeSupport support;
        ServeFault fault;
        long long limitBytes;
        bool complete;
        bool partKept;
        std::string kept;  // the outcome's body
    };
    const Case cases[] = {
        {"whole", RangeSupport::full(), ServeFault{}, 20000, true, false, small},
        {"cut, resumable", RangeSupport::full(), dropOnce(7000), 20000, false, true, ""},
        {"cut, not resumable", RangeSupport{}, dropOnce(7000), 20000, false, false,
         small.substr(0, 7000)},
        // The announced length is refused at once, as for a file.
        {"past its bound", RangeSupport::full(), ServeFault{}, 10000, false, false, ""},
        {"a 206 not asked for", RangeSupport::full(), ServeFault::partial(3000), 20000, false,
         false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // What an earlier run left at the scratch names is the run's to judge.
        writeFile(PART, "an old part");
        writeFile(VALIDATOR, TestHttpServer::entityTagOf(small));
        server.setRangeSupport(c.support);
        server.clearFaults();
        server.setFault("s.pak", c.fault);
        TransferRequest asked = request(server.baseUrl() + "s.pak");
        asked.bodyInMemory = true;
        asked.bodyLimitBytes = c.limitBytes;
        outcome = fetchNow(asked);
        EXPECT_EQ(outcome.complete, c.complete);
        EXPECT_EQ(outcome.partKept, c.partKept);
        EXPECT_EQ(outcome.connectionLost, c.partKept);
        EXPECT_FALSE(outcome.resumed);
        EXPECT_TRUE(outcome.body == c.kept) << outcome.body.size();
        const bool nothingKept = outcome.answerRefused || c.partKept;
        EXPECT_EQ(outcome.fileBytes, nothingKept ? -1 : static_cast<long long>(c.kept.size()));
        EXPECT_EQ(lastHead().find("Range:"), std::string::npos) << "always the whole body";
        EXPECT_EQ(readFile(PART), "an old part");
        EXPECT_EQ(readFile(VALIDATOR), TestHttpServer::entityTagOf(small));
    }
}
