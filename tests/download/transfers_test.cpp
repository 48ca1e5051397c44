// Several transfers at once through the front door: the connections they take, the bounds in
// flight, the one shown, a stop of them all, and a stall that ends the queue.
#include "download/transfers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/build_settings.h"
#include "download/server_stall.h"
#include "download/transfer_engine.h"
#include "support/packed_file.h"
#include "support/served_folder.h"
#include "support/temp_folder.h"
#include "support/test_deadline.h"
#include "support/test_http_server.h"

namespace {

constexpr long long MIB = 1 << 20;

class TransfersTest : public ServedFolderTest {
  protected:
    void SetUp() override {
        ServedFolderTest::SetUp();
        clearServerStall();
    }
    void TearDown() override {
        // Nothing of a case may run on into the next one's folder.
        stopAllTransfers();
        EXPECT_TRUE(settleStoppedTransfers(static_cast<unsigned>(scaledMs(30000).count())));
        allowTransfersAgain();
        clearServerStall();
        ServedFolderTest::TearDown();
    }

    // Appended in place: GCC 12 warns of impossible overlaps (-Wrestrict) in
    // the inlined operator+ of short texts.
    static std::string fileName(int index) {
        std::string name = "f";
        name.append(std::to_string(100 + index)).append(".bin");
        return name;
    }

    TransferRequest request(const TestHttpServer& from, const std::string& name,
                            long long limitBytes = -1, bool resumable = false) {
        TransferRequest made;
        made.url = from.baseUrl() + name;
        made.downloadPath = name + ".rvk-download";
        made.validatorPath = resumable ? name + ".rvk-validator" : "";
        made.bodyLimitBytes = limitBytes;
        made.name = name;
        return made;
    }

    // Waits until the engine holds nothing more: what has started has ended.
    static void settle() {
        ASSERT_TRUE(settleStoppedTransfers(static_cast<unsigned>(scaledMs(30000).count())));
    }
};

// Forty small files queued at once over HTTP/1.1 with kept-alive
// connections: every body arrives whole, at most six connections carry them,
// and the window shows only the transfer the run waits for, in its order.
TEST_F(TransfersTest, ManyAtOnceTakeAtMostSixConnectionsAndShowOnlyTheOneWaitedFor) {
    constexpr int FILES = 40;
    for (const bool keepAlive : {true, false}) {
        SCOPED_TRACE(keepAlive ? "kept alive" : "a connection per request");
        TestHttpServer http;
        http.setKeepAlive(keepAlive);
        std::vector<std::string> bodies;
        for (int i = 0; i < FILES; ++i) {
            bodies.push_back(noiseBytes(16 * 1024 + static_cast<std::size_t>(i), 40 + i));
            http.setFile(fileName(i), bodies.back());
        }
        dialog.clear();
        const unsigned long long connectionsBefore = engineCounts().connectionsOpened;
        std::vector<TransferId> ids;
        for (int i = 0; i < FILES; ++i) {
            ids.push_back(queueTransfer(request(http, fileName(i), 1 * MIB)));
        }
        for (int i = 0; i < FILES; ++i) {
            const TransferOutcome outcome = finishTransfer(ids[static_cast<std::size_t>(i)]);
            EXPECT_TRUE(outcome.complete) << fileName(i) << ": " << outcome.failure;
            EXPECT_TRUE(readFile(fileName(i) + ".rvk-download") ==
                        bodies[static_cast<std::size_t>(i)])
                << fileName(i);
        }
        EXPECT_EQ(http.requests().size(), static_cast<std::size_t>(FILES));
        if (keepAlive) {
            EXPECT_LE(http.connectionsAccepted(), static_cast<int>(MAX_CONNECTIONS_PER_HOST));
            EXPECT_LE(engineCounts().connectionsOpened - connectionsBefore,
                      MAX_CONNECTIONS_PER_HOST);
        } else {
            EXPECT_EQ(http.connectionsAccepted(), FILES);
        }
        // Each text names a file no earlier than the one before: a transfer no
        // longer shown never writes over the one that is.
        const std::vector<std::string> texts = dialog.statusTexts();
        ASSERT_FALSE(texts.empty());
        std::string lastName;
        for (const std::string& text : texts) {
            ASSERT_EQ(text.rfind("Updating f", 0), 0u) << text;
            const std::string name = text.substr(9, fileName(0).size());
            EXPECT_GE(name, lastName) << text;
            lastName = name;
        }
        EXPECT_EQ(texts.back(), "Updating " + fileName(FILES - 1) + " - 100%");
        for (long long position : dialog.positions()) {
            EXPECT_GE(position, 0);
            EXPECT_LE(position, 100);
        }
    }
}

// The bounds: no more than MAX_TRANSFERS_IN_FLIGHT transfers, and no more than 64 MiB of body
// bounds, are started and not finished; a transfer shown starts whatever they
// say, and one bigger than the whole bound only when it is alone.
TEST_F(TransfersTest, TheBoundsHoldBackWhatWouldPassThem) {
    // One more than the count bound lets through, and one to fetch now.
    const int queued = static_cast<int>(MAX_TRANSFERS_IN_FLIGHT) + 4;
    for (int i = 0; i <= queued; ++i) {
        server.setFile(fileName(i), noiseBytes(2000, 60 + i));
    }
    struct Case {
        const char* what;
        long long limitBytes;
        std::size_t started;  // before the first is finished
    };
    const Case cases[] = {
        {"small bodies: the count", 4000, MAX_TRANSFERS_IN_FLIGHT},
        {"20 MiB bounds: the bytes", 20 * MIB, 3},
        {"bigger than the bound: one at a time", 100 * MIB, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server.clearRequests();
        std::vector<TransferId> ids;
        for (int i = 0; i < queued; ++i) {
            ids.push_back(queueTransfer(request(server, fileName(i), c.limitBytes)));
        }
        // Ended, but not finished: their bodies still count.
        for (std::size_t i = 0; i < c.started; ++i) {
            EXPECT_TRUE(transferEnded(ids[i], static_cast<unsigned>(scaledMs(20000).count())));
        }
        settle();
        EXPECT_EQ(server.requests().size(), c.started);
        EXPECT_FALSE(transferEnded(ids[c.started], 0));

        // Shown, a later one starts at once.
        showTransfer(ids[queued - 1]);
        EXPECT_TRUE(transferEnded(ids[queued - 1], static_cast<unsigned>(scaledMs(20000).count())));
        settle();
        ASSERT_EQ(server.requests().size(), c.started + 1);
        EXPECT_EQ(server.requests().back(), "/updates/" + fileName(queued - 1));

        // One fetched now does not wait behind the queue the run has yet to finish.
        EXPECT_TRUE(fetchNow(request(server, fileName(queued), c.limitBytes)).complete);
        ASSERT_EQ(server.requests().size(), c.started + 2);

        // Finished, the first and the shown one leave the bound: the next in the queue starts.
        EXPECT_TRUE(finishTransfer(ids[0]).complete);
        EXPECT_TRUE(finishTransfer(ids[queued - 1]).complete);
        EXPECT_TRUE(transferEnded(ids[c.started], static_cast<unsigned>(scaledMs(20000).count())));
        for (std::size_t i = 1; i + 1 < ids.size(); ++i) {
            EXPECT_TRUE(finishTransfer(ids[i]).complete) << i;
        }
        EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(queued) + 1);
    }
}

// The window closes with transfers in flight: they end at once, none
// complete; a part with a validator stays for the next start, one without is
// removed; a queued one asks nothing; later ones end at once, stopped. The
// next start continues the kept parts.
TEST_F(TransfersTest, StoppingAllEndsThemAtOnceAndKeepsOnlyResumableParts) {
    // Long enough for every part to arrive first; on Windows a stopped read
    // ends with it.
    buildSettings().stallSeconds = 10;
    const std::string body = noiseBytes(3 * MIB, 70);
    server.setRangeSupport(RangeSupport::full());
    TestHttpServer plain;  // no validators: nothing of its body can be continued
    const std::vector<std::string> names = {"a.pak", "b.pak", "c.pak"};
    for (const std::string& name : names) {
        server.setFile(name, body);
        server.setFault(name, ServeFault::stallAfter(MIB + MIB / 2));
    }
    plain.setFile("plain.pak", body);
    plain.setFault("plain.pak", ServeFault::stallAfter(MIB / 2));
    server.setFile("queued.pak", body);

    std::vector<TransferId> ids;
    for (const std::string& name : names) {
        ids.push_back(queueTransfer(request(server, name, 16 * MIB, true)));
    }
    ids.push_back(queueTransfer(request(plain, "plain.pak", 16 * MIB, true)));
    // Past the 64 MiB of the four before: it waits in the queue.
    const TransferId queued = queueTransfer(request(server, "queued.pak", 16 * MIB, true));
    for (const std::string& name : names) {
        ASSERT_TRUE(server.waitForBodyBytes(name, MIB + MIB / 2, 30000)) << name;
        const Deadline validatorShown(10000);
        while (!readFile(name + ".rvk-validator") && !validatorShown.passed()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ASSERT_TRUE(plain.waitForBodyBytes("plain.pak", MIB / 2, 30000));

    stopAllTransfers();
    for (const TransferId id : ids) {
        EXPECT_TRUE(transferEnded(id, 0)) << "at once";
    }
    EXPECT_TRUE(transferEnded(queued, 0));
    const TransferId late = queueTransfer(request(server, "queued.pak", 16 * MIB, true));
    EXPECT_TRUE(transferEnded(late, 0));
    for (const TransferId id : {ids[0], ids[1], ids[2], ids[3], queued, late}) {
        const TransferOutcome outcome = finishTransfer(id);
        EXPECT_TRUE(outcome.stopped);
        EXPECT_FALSE(outcome.complete);
    }
    settle();
    for (const std::string& name : names) {
        const auto part = readFile(name + ".rvk-download");
        ASSERT_TRUE(part.has_value()) << name;
        EXPECT_GE(part->size(), static_cast<std::size_t>(MIB)) << name;
        EXPECT_EQ(*part, body.substr(0, part->size())) << name;
        EXPECT_EQ(readFile(name + ".rvk-validator"), TestHttpServer::entityTagOf(body)) << name;
    }
    EXPECT_FALSE(readFile("plain.pak.rvk-download").has_value());
    EXPECT_FALSE(readFile("plain.pak.rvk-validator").has_value());
    EXPECT_FALSE(readFile("queued.pak.rvk-download").has_value());
    for (const std::string& target : server.requests()) {
        EXPECT_NE(target, "/updates/queued.pak");
    }

    // The next start asks only for the rest.
    allowTransfersAgain();
    server.clearFaults();
    for (const std::string& name : names) {
        const TransferOutcome outcome = fetchNow(request(server, name, 16 * MIB, true));
        EXPECT_TRUE(outcome.complete) << name << ": " << outcome.failure;
        EXPECT_TRUE(outcome.resumed) << name;
        EXPECT_TRUE(readFile(name + ".rvk-download") == body) << name;
    }
    EXPECT_TRUE(dialog.messageBoxes().empty());
}

// Held requests (accepted, never answered) cost one stall together: the
// ones in flight stall side by side, the ones still waiting for a connection
// or in the queue end without a request.
TEST_F(TransfersTest, AStallEndsEveryTransferStillWaitingWithoutARequest) {
    buildSettings().stallSeconds = 2;
    constexpr int HELD = 8;  // six connections, two waiting for one
    for (int i = 0; i < HELD; ++i) {
        server.setFile(fileName(i), "never sent");
        server.setFault(fileName(i), ServeFault::silent());
    }
    for (int i = HELD; i < HELD + 4; ++i) {
        server.setFile(fileName(i), "sent when asked");
    }
    std::vector<TransferId> ids;
    for (int i = 0; i < HELD + 4; ++i) {
        // 8 MiB each: the eight held ones fill the bound, the rest wait in the queue.
        ids.push_back(queueTransfer(request(server, fileName(i), 8 * MIB)));
    }
    int stalled = 0;
    for (int i = 0; i < HELD + 4; ++i) {
        const TransferOutcome outcome = finishTransfer(ids[static_cast<std::size_t>(i)]);
        EXPECT_FALSE(outcome.complete) << fileName(i);
        EXPECT_EQ(outcome.httpStatus, 0) << fileName(i);
        if (outcome.failure != SERVER_STALLED_FAILURE) {
            ++stalled;
        }
        if (i >= HELD) {
            EXPECT_EQ(outcome.failure, SERVER_STALLED_FAILURE) << fileName(i) << " was queued";
        }
        EXPECT_EQ(readFile(fileName(i) + ".rvk-download"), "") << fileName(i);
    }
    EXPECT_TRUE(serverStalled());
    EXPECT_GE(stalled, static_cast<int>(MAX_CONNECTIONS_PER_HOST) - 1);
    // A connection a stalled one left may carry a waiting one's request
    // before the engine ends it; none queued behind the bound is asked.
    const std::size_t asked = server.requests().size();
    EXPECT_LE(asked, static_cast<std::size_t>(HELD));
    for (const std::string& target : server.requests()) {
        EXPECT_LT(target, "/updates/" + fileName(HELD)) << target;
    }
    // Queued after the stall: ends at once, nothing asked.
    const TransferId late = queueTransfer(request(server, fileName(HELD), 8 * MIB));
    EXPECT_TRUE(transferEnded(late, 0));
    EXPECT_EQ(finishTransfer(late).failure, SERVER_STALLED_FAILURE);
    EXPECT_EQ(server.requests().size(), asked);
}

// A transfer the run will not use: a queued one is forgotten unasked; an
// ended one's body goes, a kept part stays.
TEST_F(TransfersTest, ADroppedTransferLeavesNoBodyButAKeptPart) {
    server.setRangeSupport(RangeSupport::full());
    const std::string body = noiseBytes(200 * 1024, 80);
    server.setFile("whole.bin", body);
    server.setFile("cut.bin", body);
    ServeFault cut = ServeFault::dropAfter(50000);
    server.setFault("cut.bin", cut);
    server.setFile("never.bin", body);

    const TransferId whole = queueTransfer(request(server, "whole.bin", MIB, true));
    const TransferId dropped = queueTransfer(request(server, "cut.bin", MIB, true));
    ASSERT_TRUE(transferEnded(whole, static_cast<unsigned>(scaledMs(20000).count())));
    ASSERT_TRUE(transferEnded(dropped, static_cast<unsigned>(scaledMs(20000).count())));
    // Held back by the bound of the two before it.
    const TransferId never = queueTransfer(request(server, "never.bin", 63 * MIB, true));
    settle();
    dropTransfer(never);  // first: the others' drops free the bound it waits for
    dropTransfer(whole);
    dropTransfer(dropped);
    settle();
    EXPECT_FALSE(readFile("whole.bin.rvk-download").has_value());
    EXPECT_EQ(readFile("cut.bin.rvk-download"), body.substr(0, 50000));
    EXPECT_TRUE(readFile("cut.bin.rvk-validator").has_value());
    std::vector<std::string> asked = server.requests();  // two connections: either first
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<std::string>{"/updates/cut.bin", "/updates/whole.bin"}));
    EXPECT_TRUE(dialog.statusTexts().empty()) << "none of them was shown";
}

}  // namespace

// A transfer waiting for one of the six connections is not stalled by its
// wait: only a transfer's own slowness counts.
TEST_F(TransfersTest, WaitingForAConnectionIsNoStall) {
    buildSettings().stallSeconds = 2;
    server.setKeepAlive(true);
    const std::string slowBody = noiseBytes(16 * 1024, 90);
    for (int i = 0; i < static_cast<int>(MAX_CONNECTIONS_PER_HOST); ++i) {
        // 4 KiB/s, well above the floor, for about 4 s: twice the stall time.
        server.setFile(fileName(i), slowBody);
        server.setFault(fileName(i), ServeFault::trickle(2048, 500));
    }
    const std::string body = noiseBytes(16 * 1024, 91);
    server.setFile("after.bin", body);
    std::vector<TransferId> ids;
    for (int i = 0; i < static_cast<int>(MAX_CONNECTIONS_PER_HOST); ++i) {
        ids.push_back(queueTransfer(request(server, fileName(i), MIB)));
    }
    const TransferId after = queueTransfer(request(server, "after.bin", MIB));
    for (const TransferId id : ids) {
        const TransferOutcome outcome = finishTransfer(id);
        EXPECT_TRUE(outcome.complete) << outcome.failure;
    }
    const TransferOutcome outcome = finishTransfer(after);
    EXPECT_TRUE(outcome.complete) << outcome.failure;
    EXPECT_TRUE(readFile("after.bin.rvk-download") == body);
    EXPECT_FALSE(serverStalled());
    EXPECT_LE(server.connectionsAccepted(), static_cast<int>(MAX_CONNECTIONS_PER_HOST));
}
