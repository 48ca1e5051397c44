// Stale big files brought up to date from their piece index: the three usual edits fetch little and
// give the right file; every lie, a server without ranges and a kill leave the file right.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "base/build_settings.h"
#include "e2e/nginx_server.h"
#include "formats/file_digest.h"
#include "formats/piece_index.h"
#include "publish/publisher.h"
#include "publish/signed_publish.h"
#include "publish/signing.h"
#include "serve/file_server.h"
#include "support/fixed_log.h"
#include "support/packed_file.h"
#include "support/served_folder.h"
#include "support/update_child.h"
#include "update/crc_forge.h"
#include "update/update_run.h"

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t PIECE = 64 << 10;
constexpr std::size_t MIB = 1 << 20;
const std::string NAME = "data/big.pak";

std::string v1File() {
    return noiseBytes(6 * MIB, 7);
}

std::string insertedInTheMiddle(const std::string& old) {
    std::string bytes = old;
    return bytes.insert(3 * MIB + 77, noiseBytes(MIB + 123, 8));
}

std::string changedInPlace(const std::string& old) {
    std::string bytes = old;
    return bytes.replace(2 * MIB + 1000, MIB, noiseBytes(MIB, 9));
}

// Three bytes changed far apart: three ranges.
std::string scattered(const std::string& old) {
    std::string bytes = old;
    for (std::size_t at : {MIB / 2, 5 * MIB / 2, 9 * MIB / 2}) {
        bytes[at] = static_cast<char>(~bytes[at]);
    }
    return bytes;
}

std::string appended(const std::string& old) {
    return old + noiseBytes(MIB, 10);
}

// The development server on the published tree, with every request's body bytes.
class DevServer {
  public:
    explicit DevServer(const fs::path& root)
        : server_([this](const std::string& line) {
              std::lock_guard lock(mutex_);
              lines_.push_back(line);
          }) {
        std::string error;
        EXPECT_TRUE(server_.bind(root.string(), "127.0.0.1", 0, error)) << error;
        runner_ = std::thread([this] { server_.run(); });
    }
    ~DevServer() {
        server_.stop();
        runner_.join();
    }
    std::string baseUrl() const {
        return "http://127.0.0.1:" + std::to_string(server_.port()) + "/updates/";
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }
    // Body bytes sent for everything but the manifest.
    long long bytesSentForFiles() const {
        long long total = 0;
        for (const std::string& line : lines()) {
            if (line.find("/updates/update.dat ") == std::string::npos) {
                total += std::stoll(line.substr(line.rfind(' ') + 1));
            }
        }
        return total;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    UpdateServer server_;
    std::thread runner_;
};

class PieceUpdateTest : public ServedFolderTest {
  protected:
    TempFolder tree{TempFolder::STAY_OUT};
    fs::path release = tree.file("release");
    fs::path root = tree.file("root");
    fs::path updates = root / "updates";

    void SetUp() override {
        ServedFolderTest::SetUp();
        buildSettings().pieceIndexMinBytes = 256 << 10;
        buildSettings().readPieceIndexes = true;
    }

    const SecretKey* signingKey = nullptr;  // set: the tree is signed
    SecretKey studioKey;

    // The tree is published signed, and the updater built with the public key.
    void signWithANewKey() {
        std::string publicHex, error;
        ASSERT_TRUE(generateKeyFile(tree.file("studio.key"), publicHex, error)) << error;
        ASSERT_TRUE(loadSecretKey(tree.file("studio.key"), studioKey, error)) << error;
        signingKey = &studioKey;
        buildSettings().publicKeyHex = publicHex;
    }

    void publishRelease(const std::string& big) {
        fs::create_directories(release / "data");
        std::ofstream(release / NAME, std::ios::binary | std::ios::trunc) << big;
        std::ofstream(release / "small.txt", std::ios::binary | std::ios::trunc) << "small";
        PublishOptions options;
        options.releaseDir = release.string();
        options.outDir = updates.string();
        options.pieceBytes = PIECE;
        options.indexMinBytes = 256 << 10;
        std::uint64_t sequence = 0;
        if (signingKey != nullptr) {
            makePublishSigned(options, *signingKey, std::nullopt, sequence);
        }
        PublishSummary summary;
        std::vector<std::string> errors;
        ASSERT_TRUE(::publishRelease(options, summary, errors)) << errors.front();
    }
    // The game folder holds old, up to date otherwise.
    void installOld(const std::string& old) {
        writeFile(NAME, old);
        writeFile("small.txt", "small");
    }
    // The release with edit(old) published and old in the game folder; edit(old).
    std::string publishEdit(const std::function<std::string(const std::string&)>& edit,
                            const std::string& old) {
        std::string next = edit(old);
        publishRelease(next);
        installOld(old);
        return next;
    }
    void expectTheNewFileAndNoLog(const std::string& next) {
        EXPECT_TRUE(readFile(NAME) == next);
        EXPECT_FALSE(readFile(FIXED_LOG_NAME).has_value());
    }
    std::uint64_t streamSize() const { return fs::file_size(updates / NAME); }
    std::string indexText() const {
        return readFile((updates / (NAME + ".rvk-pieces")).string()).value_or("");
    }
    void setIndexText(const std::string& text) const {
        std::ofstream(updates / (NAME + ".rvk-pieces"), std::ios::binary | std::ios::trunc) << text;
    }
    void runAgainst(const std::string& baseUrl) {
        buildSettings().baseUrl = baseUrl;
        runUpdate(nullptr);
    }
    std::vector<std::string> fallBacks() {
        std::vector<std::string> found;
        if (!readFile(FIXED_LOG_NAME)) {
            return found;
        }
        for (const std::string& entry : fixedLogEntries()) {
            if (entry.find("Piece update of") != std::string::npos) {
                found.push_back(entry);
            }
        }
        return found;
    }
    // Nothing of a try stays: the game's files, the manifest and the log only.
    void expectOnlyGameFiles() {
        std::vector<std::string> files = listFiles();
        std::erase(files, FIXED_LOG_NAME);
        std::erase(files, "update.dat.sig");
        std::erase(files, "update.seq");
        std::erase(files, "update.rvk-state");
        EXPECT_EQ(files, (std::vector<std::string>{NAME, "small.txt", "update.dat"}));
    }
};

TEST_F(PieceUpdateTest, TheThreeEditsFetchLittleAndGiveTheRightFile) {
    struct Edit {
        const char* what;
        std::function<std::string(const std::string&)> apply;
        std::uint64_t changedBytes;
    };
    const Edit edits[] = {
        {"1 MiB changed in place", changedInPlace, MIB},
        {"1 MiB appended", appended, MIB},
        {"1 MiB + 123 bytes inserted in the middle", insertedInTheMiddle, MIB + 123},
    };
    const std::string old = v1File();
    // One server for all: stopping one waits for the kept-alive connection to time out.
    fs::create_directories(updates);
    DevServer dev(updates);
    for (const Edit& edit : edits) {
        SCOPED_TRACE(edit.what);
        const std::string next = publishEdit(edit.apply, old);
        dev.clear();
        runAgainst(dev.baseUrl());

        expectTheNewFileAndNoLog(next);
        expectOnlyGameFiles();
        // The bar counts the bytes to fetch, up to all of them.
        ASSERT_FALSE(dialog.statusTexts().empty());
        EXPECT_EQ(dialog.statusTexts().back(), "Updating " + NAME + " - 100%");
        // The changed bytes (noise: deflate keeps their size), the pieces they
        // straddle at each end, and the index.
        const long long sent = dev.bytesSentForFiles();
        const std::uint64_t bound = edit.changedBytes * 101 / 100 + 2 * PIECE + indexText().size();
        EXPECT_LE(static_cast<std::uint64_t>(sent), bound);
        EXPECT_LT(static_cast<std::uint64_t>(sent), streamSize() / 4);
        std::printf("%s: %lld bytes sent for a stream of %llu\n", edit.what, sent,
                    static_cast<unsigned long long>(streamSize()));
        std::error_code ignored;
        fs::remove(FIXED_LOG_NAME, ignored);
    }
}

TEST_F(PieceUpdateTest, ASignedTreeIsUpdatedFromPiecesAndItsSha256Checked) {
    ASSERT_NO_FATAL_FAILURE(signWithANewKey());
    const std::string old = v1File();
    const std::string next = publishEdit(insertedInTheMiddle, old);
    DevServer dev(updates);
    runAgainst(dev.baseUrl());
    expectTheNewFileAndNoLog(next);
    EXPECT_LT(static_cast<std::uint64_t>(dev.bytesSentForFiles()), streamSize() / 4);
    expectOnlyGameFiles();
}

TEST_F(PieceUpdateTest, ARebuiltFileWithTheSignedCrcButAnotherSha256IsNotPutInPlace) {
    ASSERT_NO_FATAL_FAILURE(signWithANewKey());
    std::string error;
    // The release changes one piece; the forgery changes that piece again and keeps its
    // length and CRC-32, so every piece and the whole file pass their CRC-32 checks.
    const std::string old = v1File();
    const std::size_t changed = 40;
    std::string next = old;
    next.replace(changed * PIECE, PIECE, noiseBytes(PIECE, 11));
    const std::string piece = next.substr(changed * PIECE, PIECE);
    std::string payload = piece.substr(0, PIECE - 4);
    payload.replace(0, 12, "forged bytes");
    std::string forged = next;
    forged.replace(changed * PIECE, PIECE,
                   withCrc32(payload, updateCrc32(0, piece.data(), piece.size())));
    ASSERT_EQ(signedCrc32(forged), signedCrc32(next));
    ASSERT_TRUE(forged != next);

    publishRelease(forged);
    const std::string forgedStream = readFile((updates / NAME).string()).value_or("");
    const std::string forgedIndex = indexText();
    publishRelease(next);
    installOld(old);
    // Noise deflates to stored blocks: the forged piece takes the honest one's place in the
    // stream, and the forged stream is a valid one of the signed size.
    PieceIndex honestPieces, forgedPieces;
    ASSERT_TRUE(parsePieceIndex(indexText(), honestPieces, error)) << error;
    ASSERT_TRUE(parsePieceIndex(forgedIndex, forgedPieces, error)) << error;
    forgedPieces.pieces[changed].rolling = honestPieces.pieces[changed].rolling;
    ASSERT_EQ(formatPieceIndex(forgedPieces), formatPieceIndex(honestPieces));
    ASSERT_EQ(forgedStream.size(), streamSize());

    // The signed manifest and the honest index, with the forged stream behind them.
    const fs::path forgedTree = tree.file("forged");
    fs::copy(updates, forgedTree, fs::copy_options::recursive);
    std::ofstream(forgedTree / NAME, std::ios::binary | std::ios::trunc) << forgedStream;
    DevServer dev(forgedTree);
    runAgainst(dev.baseUrl());

    EXPECT_TRUE(readFile(NAME) == old);
    // The rebuilt file is refused, then the whole fetch, which inflates to the same bytes.
    EXPECT_EQ(fixedLogEntries(),
              (std::vector<std::string>{"Invalid SHA-256:  Error updating data/big.pak",
                                        "Piece update of data/big.pak not used (the rebuilt file "
                                        "fails its SHA-256):  fetching it whole",
                                        "Invalid SHA-256:  Error updating data/big.pak"}));
    std::vector<std::string> stream;
    for (const std::string& line : dev.lines()) {
        if (line.rfind("GET /updates/data/big.pak ", 0) == 0) {
            stream.push_back(line);
        }
    }
    EXPECT_EQ(stream, (std::vector<std::string>{
                          "GET /updates/data/big.pak 206 " +
                              std::to_string(honestPieces.pieces[changed].streamLength),
                          "GET /updates/data/big.pak 200 " + std::to_string(streamSize())}));
    expectOnlyGameFiles();
}

// The old file a link (or a second name) of a file outside the game folder:
// read for its pieces, never written; the rebuilt file replaces the name.
TEST_F(PieceUpdateTest, AnOldFileThatIsALinkIsReadForItsPiecesAndReplacedNotWritten) {
    const std::string old = v1File();
    fs::create_directories(updates);
    DevServer dev(updates);
    const TempFolder outside(TempFolder::STAY_OUT);
    for (const bool hard : {false, true}) {
        SCOPED_TRACE(hard ? "a hard link" : "a link");
        const std::string next = publishEdit(changedInPlace, old);
        const std::string victim = outside.write(hard ? "hard.pak" : "linked.pak", old);
        fs::remove(NAME);
        if (hard) {
            fs::create_hard_link(victim, NAME);
        } else {
            fs::create_symlink(victim, NAME);
        }
        dev.clear();
        runAgainst(dev.baseUrl());
        expectTheNewFileAndNoLog(next);
        EXPECT_FALSE(fs::is_symlink(NAME));
        EXPECT_EQ(fs::hard_link_count(NAME), 1u);
        EXPECT_TRUE(readFile(victim) == old) << "the file outside changed";
        EXPECT_LT(static_cast<std::uint64_t>(dev.bytesSentForFiles()), streamSize() / 4)
            << "the pieces came from the old file";
        expectOnlyGameFiles();
    }
}

TEST_F(PieceUpdateTest, ALyingOrBrokenIndexEndsInAWholeFetchAndTheRightFile) {
    const std::string old = v1File();
    const std::string next = changedInPlace(old);
    publishRelease(next);
    const std::string good = indexText();
    PieceIndex index;
    std::string error;
    ASSERT_TRUE(parsePieceIndex(good, index, error)) << error;
    const std::size_t changed = (2 * MIB + 1000) / PIECE + 3;  // well inside the change
    auto lying = [&](const std::function<void(PieceIndex&)>& lie) {
        PieceIndex copy = index;
        lie(copy);
        return formatPieceIndex(copy);
    };
    const auto* oldBytes = reinterpret_cast<const unsigned char*>(old.data());
    struct Case {
        const char* what;
        std::string text;  // empty: no index at all
        const char* why;
    };
    const Case cases[] = {
        {"no index", "", nullptr},
        {"not an index", "hello", "piece index refused"},
        {"oversized", good + std::string(PIECE_INDEX_MAX_BYTES, '\n'), "no piece index: more than"},
        {"a wrong CRC", lying([&](PieceIndex& i) { i.pieces[changed].crc ^= 1; }),
         "does not inflate to its CRC-32"},
        {"offsets past the stream", lying([&](PieceIndex& i) {
             i.pieces.back().streamLength += 1000;
             i.streamSize += 1000;
         }),
         "piece index refused"},
        {"a piece that does not inflate alone", lying([&](PieceIndex& i) {
             i.pieces[changed].streamLength -= 100;
             i.pieces[changed + 1].streamOffset -= 100;
             i.pieces[changed + 1].streamLength += 100;
         }),
         "a fetched piece"},
        {"old bytes claimed for new ones", lying([&](PieceIndex& i) {
             PieceRecord& piece = i.pieces[changed];
             piece.crc = updateCrc32(0, oldBytes + piece.fileOffset, piece.fileLength);
             piece.rolling = RollingSum(piece.fileLength).of(oldBytes + piece.fileOffset);
         }),
         "the rebuilt file fails its check"},
    };
    DevServer dev(updates);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.text.empty()) {
            fs::remove(updates / (NAME + ".rvk-pieces"));
        } else {
            setIndexText(c.text);
        }
        installOld(old);
        runAgainst(dev.baseUrl());
        EXPECT_TRUE(readFile(NAME) == next);
        std::vector<std::string> why = fallBacks();
        expectOnlyGameFiles();
        std::error_code ignored;
        fs::remove(FIXED_LOG_NAME, ignored);
        if (c.why == nullptr) {  // none published: no try, nothing to say
            EXPECT_EQ(why, std::vector<std::string>{});
            continue;
        }
        ASSERT_EQ(why.size(), 1u);
        EXPECT_NE(why[0].find(c.why), std::string::npos) << why[0];
    }
}

TEST_F(PieceUpdateTest, AServerThatIgnoresRangesGetsAWholeFetch) {
    const std::string old = v1File();
    const std::string next = publishEdit(appended, old);
    server.serveFolder(updates.string());  // the test server sends whole files only
    runAgainst(server.baseUrl());
    EXPECT_TRUE(readFile(NAME) == next);
    // The range brought nothing of what the index said; then the whole fetch, checked as ever.
    EXPECT_EQ(fixedLogEntries(),
              (std::vector<std::string>{"Invalid Range Size:  Error updating data/big.pak",
                                        "Piece update of data/big.pak not used (the server ignored "
                                        "the range (HTTP 200)):  fetching it whole"}));
    EXPECT_NE(
        std::find(server.requests().begin(), server.requests().end(), "/updates/data/big.pak"),
        server.requests().end());
    expectOnlyGameFiles();
}

// A 206 is taken only for the range asked: the index asked whole and a piece
// whose Content-Range is not its own are refused unread, and the file comes whole.
TEST_F(PieceUpdateTest, A206NotForTheRangeAskedIsRefusedAndTheFileComesWhole) {
    const std::string old = v1File();
    struct Case {
        const char* what;
        std::string name;  // what the fault is on
        ServeFault fault;
        std::vector<std::string> log;
    };
    const std::string big = "data/big.pak";
    const Case cases[] = {
        {"the index answered with its first bytes",
         big + ".rvk-pieces",
         ServeFault::partial(100),
         {"Piece update of data/big.pak not used (no piece index: HTTP 206 to a request for the "
          "whole file):  fetching it whole"}},
        {"a piece of another total",
         big,
         ServeFault::otherContentRange("bytes 0-9/10"),
         {"Invalid Range Size:  Error updating data/big.pak",
          "Piece update of data/big.pak not used (the server sent another range):  fetching it "
          "whole"}},
    };
    server.setRangeSupport(RangeSupport::full());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string next = publishEdit(appended, old);
        server.serveFolder(updates.string());
        server.clearFaults();
        server.setFault(c.name, c.fault);
        std::error_code ignored;
        fs::remove(FIXED_LOG_NAME, ignored);
        runAgainst(server.baseUrl());
        EXPECT_TRUE(readFile(NAME) == next);
        EXPECT_EQ(fixedLogEntries(), c.log);
        expectOnlyGameFiles();
    }
}

// A stalled index or range ends the run's requests: the whole fetch the piece
// update falls back to is not asked, and the old file stays for the next start.
TEST_F(PieceUpdateTest, AStalledPieceFetchIsTheRunsOneStall) {
    buildSettings().stallSeconds = 2;
    const std::string old = v1File();
    const std::string big = "data/big.pak";
    const std::string stallLine =
        "The update server stopped answering (slower than 1 KiB/s for 2 s): the rest of this "
        "update is left for the next start";
    const std::vector<std::string> entryLines = {
        "Invalid Pre-Decompression Size:  Error updating data/big.pak",
        "Invalid Compressed Data:  Error updating data/big.pak",
        "Invalid Post-Decompression Size:  Error updating data/big.pak"};
    struct Case {
        const char* what;
        std::string name;  // what stalls
        std::vector<std::string> log;
    };
    const Case cases[] = {
        {"the index",
         big + ".rvk-pieces",
         {"Piece update of data/big.pak not used (no piece index: Timeout was reached):  "
          "fetching it whole"}},
        {"a range",
         big,
         {"Invalid Range Size:  Error updating data/big.pak",
          "Piece update of data/big.pak not used (Timeout was reached):  fetching it whole"}},
    };
    server.setRangeSupport(RangeSupport::full());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string next = publishEdit(appended, old);
        server.serveFolder(updates.string());
        server.clearFaults();
        server.setFault(c.name, ServeFault::silent());
        server.clearRequests();
        std::error_code ignored;
        fs::remove(FIXED_LOG_NAME, ignored);
        runAgainst(server.baseUrl());
        EXPECT_TRUE(readFile(NAME) == old);
        std::vector<std::string> log = c.log;
        log.push_back(stallLine);
        log.insert(log.end(), entryLines.begin(), entryLines.end());
        EXPECT_EQ(fixedLogEntries(), log);
        EXPECT_EQ(server.requests().back(), "/updates/" + c.name) << "nothing asked after it";

        // The next start asks again.
        server.clearFaults();
        fs::remove(FIXED_LOG_NAME, ignored);
        runAgainst(server.baseUrl());
        expectTheNewFileAndNoLog(next);
    }
}

TEST_F(PieceUpdateTest, SwitchedOffATreeWithIndexesInstallsExactlyAsBefore) {
    const std::string old = v1File();
    const std::string next = publishEdit(insertedInTheMiddle, old);
    buildSettings().readPieceIndexes = false;
    DevServer dev(updates);
    runAgainst(dev.baseUrl());
    expectTheNewFileAndNoLog(next);
    std::vector<std::string> lines = dev.lines();
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "GET /updates/update.dat 200 " +
                             std::to_string(fs::file_size(updates / "update.dat")),
                         "GET /updates/data/big.pak 200 " + std::to_string(streamSize())}));
    expectOnlyGameFiles();
}

TEST_F(PieceUpdateTest, AKillDuringAPieceUpdateLeavesTheOldFileOrTheNewAndTheNextRunIsRight) {
    const std::string old = v1File();
    const std::string next = publishEdit(insertedInTheMiddle, old);
    DevServer dev(updates);
    pid_t child = startUpdateChild(folder.path(), dev.baseUrl(), {std::to_string(256 << 10)});
    ASSERT_GT(child, 0);
    // Killed as soon as the first range was served: in the middle of the piece update.
    auto rangeServed = [&] {
        for (const std::string& line : dev.lines()) {
            if (line.find(" 206 ") != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    for (int i = 0; i < 30000 && !rangeServed(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(rangeServed());
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    auto now = readFile(NAME);
    ASSERT_TRUE(now.has_value());
    EXPECT_TRUE(*now == old || *now == next);

    runAgainst(dev.baseUrl());
    EXPECT_TRUE(readFile(NAME) == next);
    expectOnlyGameFiles();
}

TEST_F(PieceUpdateTest, ScatteredPiecesComeAsMultipartOrOneByOne) {
    const std::string old = v1File();
    const std::string next = scattered(old);
    publishRelease(next);
    // The dev server answers several ranges with the whole file: then one range a request.
    {
        installOld(old);
        DevServer dev(updates);
        runAgainst(dev.baseUrl());
        expectTheNewFileAndNoLog(next);
        std::vector<std::string> stream;
        for (const std::string& line : dev.lines()) {
            if (line.rfind("GET /updates/data/big.pak ", 0) == 0) {
                stream.push_back(line.substr(0, line.rfind(' ')));
            }
        }
        // The server logs a response once it is sent: the whole file the
        // updater stopped reading may come last.
        std::sort(stream.begin(), stream.end());
        const std::string asked = "GET /updates/data/big.pak 206";
        EXPECT_EQ(stream,
                  (std::vector<std::string>{"GET /updates/data/big.pak 200", asked, asked, asked}));
        expectOnlyGameFiles();
    }
    // nginx answers them in one multipart body.
    if (NginxServer::program().empty()) {
        GTEST_SKIP() << "nginx is not installed (scripts/deps test)";
    }
    installOld(old);
    NginxServer nginx(root.string(), tree.file("nginx"));
    ASSERT_TRUE(nginx.start()) << nginx.why();
    runAgainst(nginx.baseUrl());
    expectTheNewFileAndNoLog(next);
    expectOnlyGameFiles();
}

TEST_F(PieceUpdateTest, NginxServesThePiecesOfAllThreeEdits) {
    if (NginxServer::program().empty()) {
        GTEST_SKIP() << "nginx is not installed (scripts/deps test)";
    }
    const std::string old = v1File();
    for (const auto& edit : {changedInPlace, appended, insertedInTheMiddle}) {
        fs::remove_all(root);
        const std::string next = publishEdit(edit, old);
        NginxServer nginx(root.string(), tree.file("nginx"));
        ASSERT_TRUE(nginx.start()) << nginx.why();
        runAgainst(nginx.baseUrl());
        EXPECT_TRUE(readFile(NAME) == next);
        EXPECT_EQ(fallBacks(), std::vector<std::string>{});
        expectOnlyGameFiles();
    }
}

}  // namespace

// With the publisher's and the updater's defaults, a small file with an index
// is brought up to date from it; a file found without one spares the look to
// every file no bigger in the same run.
TEST_F(PieceUpdateTest, SmallFilesUseTheirIndexesAndOneMissingIndexSparesTheSmallerLooks) {
    buildSettings().pieceIndexMinBytes = BuildSettings{}.pieceIndexMinBytes;
    struct File {
        std::string name;
        std::size_t bytes;
        bool indexed;  // at least the publisher's default bound
    };
    const File files[] = {
        {"small/a.bin", 200 << 10, true},
        {"small/b.bin", 100 << 10, false},
        {"small/c.bin", 90 << 10, false},
        {"small/d.bin", 150 << 10, true},
    };
    fs::create_directories(release / "small");
    std::vector<std::string> olds;
    unsigned seed = 40;
    for (const File& file : files) {
        std::string next = noiseBytes(file.bytes, ++seed);
        std::string old = next;
        old.replace(file.bytes / 3, 64, noiseBytes(64, ++seed));  // 64 bytes differ
        std::ofstream(release / file.name, std::ios::binary) << next;
        olds.push_back(old);
    }
    PublishOptions options;
    options.releaseDir = release.string();
    options.outDir = updates.string();
    PublishSummary summary;
    std::vector<std::string> errors;
    ASSERT_TRUE(::publishRelease(options, summary, errors)) << errors.front();
    for (std::size_t i = 0; i < std::size(files); ++i) {
        ASSERT_EQ(fs::exists(updates / (files[i].name + ".rvk-pieces")), files[i].indexed);
        writeFile(files[i].name, olds[i]);
    }
    DevServer dev(updates);
    runAgainst(dev.baseUrl());
    EXPECT_FALSE(readFile(FIXED_LOG_NAME).has_value());
    std::vector<std::string> asked;
    for (const std::string& line : dev.lines()) {
        asked.push_back(line.substr(0, line.rfind(' ')));
    }
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked,
              (std::vector<std::string>{
                  "GET /updates/small/a.bin 206", "GET /updates/small/a.bin.rvk-pieces 200",
                  "GET /updates/small/b.bin 200", "GET /updates/small/b.bin.rvk-pieces 404",
                  "GET /updates/small/c.bin 200", "GET /updates/small/d.bin 206",
                  "GET /updates/small/d.bin.rvk-pieces 200", "GET /updates/update.dat 200"}));
    for (const File& file : files) {
        EXPECT_TRUE(readFile(file.name) == readFile((release / file.name).string())) << file.name;
    }
}

namespace {

// Bytes deflate finds matches in, so that a piece needs the window before it
// unless it starts one of the publisher's segments: lines of a few words, with
// a stretch of noise now and then.
std::string gameLikeBytes(std::size_t length, unsigned seed) {
    static const char* const WORDS[] = {"unit",  "sprite", "castle", "road", "forest", "hill",
                                        "water", "keep",   "archer", "gold", "turn",   "map"};
    std::string bytes;
    bytes.reserve(length + 64);
    unsigned state = seed;
    while (bytes.size() < length) {
        state = state * 1103515245u + 12345u;
        if (state % 97 == 0) {
            bytes += noiseBytes(300, state);
        }
        bytes += WORDS[(state >> 8) % std::size(WORDS)];
        bytes += (state >> 16) % 5 == 0 ? '\n' : ' ';
    }
    bytes.resize(length);
    return bytes;
}

}  // namespace

// A big file installed afresh is inflated on several cores with the index the
// publisher wrote beside it; an index that lies, or none, leaves the usual
// inflation to bring the right file, and a broken stream is logged exactly as
// without an index. With few entries the index is asked for in the entry's
// turn, with many ahead of it: both ways are run.
TEST_F(PieceUpdateTest, AFullInstallInflatesOnSeveralCoresAndEveryLieEndsInTheUsualWay) {
    const std::string next = gameLikeBytes(3 * MIB + 12345, 3);
    struct Case {
        const char* what;
        std::function<void()> spoil;  // applied to the published tree
        bool fileArrives;
    };
    const std::size_t inner = 21;  // inside a segment, not at its start
    auto lie = [this](const std::function<void(PieceIndex&)>& change) {
        return [this, change] {
            PieceIndex index;
            std::string error;
            ASSERT_TRUE(parsePieceIndex(indexText(), index, error)) << error;
            change(index);
            setIndexText(formatPieceIndex(index));
        };
    };
    auto flipStreamByte = [this] {
        PieceIndex index;
        std::string error;
        ASSERT_TRUE(parsePieceIndex(indexText(), index, error)) << error;
        const fs::path stream = updates / NAME;
        std::string bytes = readFile(stream.string()).value();
        bytes[index.pieces[inner].streamOffset + 40] ^= 0x55;
        std::ofstream(stream, std::ios::binary | std::ios::trunc) << bytes;
    };
    const Case cases[] = {
        {"the index as published", nullptr, true},
        {"no index", [this] { fs::remove(updates / (NAME + ".rvk-pieces")); }, true},
        {"not an index", [this] { setIndexText("hello"); }, true},
        {"a piece's CRC-32 that lies", lie([&](PieceIndex& i) { i.pieces[inner].crc ^= 1; }), true},
        {"the index of another file", lie([](PieceIndex& i) { i.fileCrc ^= 1; }), true},
        {"a piece cut short", lie([&](PieceIndex& i) {
             i.pieces[inner].streamLength -= 100;
             i.pieces[inner + 1].streamOffset -= 100;
             i.pieces[inner + 1].streamLength += 100;
         }),
         true},
        {"a broken stream", flipStreamByte, false},
    };
    // One server for every run: the folder it serves is refilled, never replaced.
    auto emptyFolder = [](const fs::path& folder) {
        fs::create_directories(folder);
        for (const auto& entry : fs::directory_iterator(folder)) {
            fs::remove_all(entry.path());
        }
    };
    emptyFolder(updates);
    DevServer dev(updates);
    for (const bool manyEntries : {false, true}) {
        fs::remove_all(release);
        emptyFolder(updates);
        if (manyEntries) {
            fs::create_directories(release / "many");
            for (int i = 0; i < 80; ++i) {
                std::ofstream(release / "many" / (std::to_string(i) + ".txt")) << i;
            }
        }
        publishRelease(next);
        const fs::path published = tree.file("published");
        fs::remove_all(published);
        fs::copy(updates, published, fs::copy_options::recursive);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (manyEntries ? ", many entries" : ", few entries"));
            emptyFolder(updates);
            fs::copy(published, updates, fs::copy_options::recursive);
            if (c.spoil) {
                c.spoil();
            }
            std::vector<std::string> logs[2];  // with the index, then without
            for (std::vector<std::string>& log : logs) {
                emptyFolder(".");
                dev.clear();
                runAgainst(dev.baseUrl());
                EXPECT_EQ(readFile(NAME) == next, c.fileArrives);
                if (readFile(FIXED_LOG_NAME)) {
                    log = fixedLogEntries();
                }
                std::vector<std::string> files = listFiles();
                EXPECT_EQ(std::count_if(files.begin(), files.end(),
                                        [](const std::string& f) {
                                            return f.find(".rvk-") != std::string::npos ||
                                                   f == "temp";
                                        }),
                          0);
                const std::vector<std::string> asked = dev.lines();
                const bool indexAsked =
                    std::any_of(asked.begin(), asked.end(), [](const std::string& line) {
                        return line.find("/updates/" + NAME + ".rvk-pieces ") != std::string::npos;
                    });
                EXPECT_EQ(indexAsked, &log == &logs[0]);
                buildSettings().readPieceIndexes = false;
            }
            buildSettings().readPieceIndexes = true;
            EXPECT_EQ(logs[0], logs[1]);
            EXPECT_EQ(logs[0].empty(), c.fileArrives);
        }
    }
}
